import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";

// One classic deferred script and a plain style sheet: the desktop window serves the page
// from its own kelvo:// scheme, where module scripts and "crossorigin" fetches depend on the
// web view's CORS handling of custom schemes; a classic script needs none of it.
function classicScript(): Plugin {
  return {
    name: "kelvo-classic-script",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler: (html) => html.replace(/<script type="module" crossorigin/g, "<script defer").replace(/ crossorigin/g, ""),
    },
  };
}

// The program embeds dist/ and serves it under a Content-Security-Policy that allows
// only its own files: nothing may be inlined (no data: URLs, no inline script or style).
export default defineConfig({
  esbuild: { jsx: "automatic" },
  base: "/",
  plugins: [classicScript()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: false,
    sourcemap: false,
    target: "es2020",
    rollupOptions: {
      output: {
        format: "iife",
        entryFileNames: "assets/app-[hash].js",
        assetFileNames: "assets/app-[hash][extname]",
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test/setup.ts"],
    restoreMocks: true,
  },
});
