import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { readFileSync } from "node:fs";
import { availableParallelism } from "node:os";
import { defineConfig, type Plugin } from "vitest/config";

const defaultServiceAddress = "https://api.tesselwick.com";
const defaultSiteAddress = "https://tesselwick.com";

/** A release address must be an HTTPS origin: scheme, host and optional port, nothing else. */
function httpsOrigin(name: string, fallback: string): string {
  const value = process.env[name] || fallback;
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    throw new Error(`${name} is not a URL: ${value}`);
  }
  if (url.protocol !== "https:" || url.origin !== value.replace(/\/$/, "")) {
    throw new Error(`${name} must be an https origin without a path: ${value}`);
  }
  return url.origin;
}

function inlineLogo(): Plugin {
  const source = readFileSync(new URL("./src/logo.ts", import.meta.url), "utf8");
  const dataUrl = /"(data:image\/png;base64,[^"]+)"/.exec(source)![1]!;
  return {
    name: "tesselwick-inline-logo",
    transformIndexHtml: (html) => html.replace("%TESSELWICK_LOGO%", dataUrl),
  };
}

export default defineConfig({
  base: "/",
  plugins: [react(), tailwindcss(), inlineLogo()],
  define: {
    __TESSELWICK_ENV__: JSON.stringify(process.env.TESSELWICK_ENV ?? ""),
    __NEXT_PUBLIC_TESSELWICK_ENV__: JSON.stringify(process.env.NEXT_PUBLIC_TESSELWICK_ENV ?? ""),
    __TESSELWICK_SERVICE_ADDRESS__: JSON.stringify(httpsOrigin("TESSELWICK_SERVICE_ADDRESS", defaultServiceAddress)),
    __TESSELWICK_SITE_ADDRESS__: JSON.stringify(httpsOrigin("TESSELWICK_SITE_ADDRESS", defaultSiteAddress)),
  },
  build: {
    outDir: process.env.TESSELWICK_FRONTEND_OUT_DIR || "dist",
    emptyOutDir: true,
    assetsDir: "assets",
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    target: "es2022",
  },
  server: { port: 1420, strictPort: true },
  test: {
    // As many files at once as the cores this run may use (taskset included), no more.
    maxWorkers: availableParallelism(),
    minWorkers: 1,
    projects: [
      {
        extends: true,
        test: { name: "unit", include: ["src/**/*.test.ts", "src/**/*.test.tsx"], environment: "node" },
      },
      {
        extends: true,
        test: {
          name: "browser",
          include: ["tests/browser/**/*.test.ts"],
          environment: "node",
          globalSetup: ["tests/browser/global-setup.ts"],
          testTimeout: 60_000,
          hookTimeout: 120_000,
          expect: { poll: { timeout: 15_000, interval: 25 } },
        },
      },
    ],
  },
});
