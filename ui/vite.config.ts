import { defineConfig, type Plugin } from 'vite';

// The packed file names are fixed: the shell, its tests and stored pages
// refer to them.
const fixedNames: Record<string, string> = {
  'index.css': 'assets/index-1a1aef3a.css',
  'ZZR.svg': 'assets/ZZR-302aeab5.svg',
  'codicon.ttf': 'assets/codicon-0f1d5219.ttf',
};

// The code editor's language modules, loaded on demand, keep fixed names too:
// chunk name -> the hash part of its file name.
const languageChunks: Record<string, string> = {
  abap: 'cc08d55d', apex: '1f57875b', azcli: '01f8ceb4', bat: '927b90fa', bicep: 'b6714a33',
  cameligo: 'c6736a8d', clojure: 'e525a5e8', coffee: '42de5eb2', cpp: '18c0fc4b', csharp: 'a63eb606',
  csp: '165e95c8', css: '982ec3d9', cssMode: 'b9f3c03a', cypher: '2044d661', dart: '95d35cad',
  dockerfile: '4446a57c', ecl: '12a2dbee', elixir: '02aec513', flow9: 'a8f524dc', freemarker2: 'b2afd4e4',
  fsharp: '7e8e6a66', go: '9d89e322', graphql: 'ed4730b7', handlebars: '1bd015be', hcl: 'fb184eb8',
  html: 'c22563c2', htmlMode: 'b6708dd8', ini: 'd685139c', java: 'e24ca7a1', javascript: 'ed7689e0',
  jsonMode: 'ca34e464', julia: '2ac6394f', kotlin: '8fc662c8', less: 'bfd58748', lexon: 'bac7d755',
  liquid: 'fde69ff6', lua: '2826648b', m3: '3d2e9f6f', markdown: '661fcb5a', mdx: '3f869956',
  mips: '2dce1757', msdax: '00a309df', mysql: '98cf3b47', 'objective-c': 'cc56e969', pascal: '81aa0fca',
  pascaligo: '48ad6fd9', perl: '88f67ba4', pgsql: '5ed4bbd0', php: 'b4f95778', pla: '5b1cff9f',
  postiats: '85929be7', powerquery: 'b7a070c4', powershell: 'b8a6d6cc', protobuf: '05455955',
  pug: '90925ab8', python: 'f1c0a9d9', qsharp: 'a069f29b', r: '12e54150', razor: 'a2b3cb98',
  redis: 'bb3a1b76', redshift: 'df35d8cf', restructuredtext: 'd6d2caf0', ruby: '9316b7ff', rust: '21ab97eb',
  sb: 'b997d7c8', scala: '400099bb', scheme: 'b34f1909', scss: '04141591', shell: '1832544c',
  solidity: '895ee769', sophia: '3e132745', sparql: 'e38155f4', sql: '528ba10f', st: '56011ceb',
  swift: 'c11249a1', systemverilog: '6707b904', tcl: '5b54d5c8', tsMode: '1b6d41c6', twig: '6e0ba59b',
  typescript: '6bc9177f', typespec: 'cd8d2038', vb: 'f5dd6a56', wgsl: '093fb352', xml: '7cd144f3',
  yaml: '2cb2d2c5',
};

// The page is served by the program's own scheme; CORS-mode loads of its
// scripts are not needed there, so the attribute is dropped.
const noCrossorigin = (): Plugin => ({
  name: 'zz-no-crossorigin',
  transformIndexHtml: (html) => html.replace(/ crossorigin/g, ''),
});

export default defineConfig({
  base: '/',
  plugins: [noCrossorigin()],
  resolve: {
    // The code editor's codicon font is the one the page already ships (icon
    // code points are stable), so the bundle holds one font file.
    alias: [{ find: /^\.\/codicon\.ttf$/, replacement: decodeURIComponent(new URL('./node_modules/@vscode/codicons/dist/codicon.ttf', import.meta.url).pathname) }],
  },
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    target: 'es2022',
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    chunkSizeWarningLimit: 4000,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index-92ed3511.js',
        // The strategy editor and its code editor, loaded when first shown.
        chunkFileNames: (info) =>
          info.name === 'Editor' ? 'assets/editor-5d0c41e7.js'
            : info.name === 'sourceEditor' ? 'assets/source-editor-8b3f2a96.js'
            : languageChunks[info.name] ? `assets/${info.name}-${languageChunks[info.name]}.js` : 'assets/[name]-[hash].js',
        assetFileNames: (info) => {
          const name = info.names?.[0] ?? info.name ?? '';
          if (name.endsWith('.css')) return fixedNames['index.css'];
          return fixedNames[name] ?? 'assets/[name]-[hash][extname]';
        },
      },
    },
  },
  test: { environment: 'node', include: ['src/**/*.test.ts'] },
});
