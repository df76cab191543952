import { defineConfig, type Plugin } from 'vite';

// The packed file names are fixed: the shell, its tests and stored pages
// refer to them.
const fixedNames: Record<string, string> = {
  'index.css': 'assets/index-1a1aef3a.css',
  'ZZR.svg': 'assets/ZZR-302aeab5.svg',
  'codicon.ttf': 'assets/codicon-0f1d5219.ttf',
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
        chunkFileNames: 'assets/[name]-[hash].js',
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
