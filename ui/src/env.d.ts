/// <reference types="vite/client" />

// The code editor's highlighting engine, used bare by the unit tests.
declare module 'monaco-editor/esm/vs/editor/standalone/common/monarch/monarchCompile.js' {
  export function compile(languageId: string, json: unknown): unknown;
}
declare module 'monaco-editor/esm/vs/editor/standalone/common/monarch/monarchLexer.js' {
  interface Tokens { tokens: { offset: number; type: string }[]; endState: unknown }
  export class MonarchTokenizer {
    constructor(languageService: unknown, themeService: unknown, languageId: string, lexer: unknown, configuration: unknown);
    getInitialState(): unknown;
    tokenize(line: string, hasEOL: boolean, state: unknown): Tokens;
    dispose(): void;
  }
}
