import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";

// The client serves the page as one document from memory, so the build puts
// every script and style inside index.html.
function singleDocument(): Plugin {
  return {
    name: "varnell-single-document",
    enforce: "post",
    generateBundle(_options, bundle) {
      const page = Object.values(bundle).find((f) => f.type === "asset" && f.fileName === "index.html");
      if (!page || page.type !== "asset") this.error("index.html is missing from the bundle");
      let html = String(page.source);
      const escape = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
      for (const [key, file] of Object.entries(bundle)) {
        if (file.type === "chunk") {
          const tag = new RegExp(`<script([^>]*) src="[^"]*${escape(file.fileName)}"[^>]*></script>`);
          if (!tag.test(html)) this.error(`chunk ${file.fileName} is not the page's entry; split code cannot be inlined`);
          const code = file.code.replace(/<\/(script)/gi, "<\\/$1");
          html = html.replace(tag, () => `<script type="module">${code}</script>`);
          delete bundle[key];
        } else if (file.fileName.endsWith(".css")) {
          const tag = new RegExp(`<link[^>]* href="[^"]*${escape(file.fileName)}"[^>]*>`);
          const code = String(file.source).replace(/<\/(style)/gi, "<\\/$1");
          html = html.replace(tag, () => `<style>${code}</style>`);
          delete bundle[key];
        }
      }
      page.source = html;
    },
  };
}

export default defineConfig({
  plugins: [singleDocument()],
  build: {
    outDir: process.env.VARNELL_PAGE_OUT_DIR || "dist",
    emptyOutDir: true,
    target: "es2022",
    assetsInlineLimit: Number.MAX_SAFE_INTEGER,
    cssCodeSplit: false,
    modulePreload: false,
    reportCompressedSize: false,
  },
  test: {
    include: ["src/**/*.test.ts"],
    environment: "node",
  },
});
