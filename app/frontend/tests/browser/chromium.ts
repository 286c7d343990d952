import type { LaunchOptions } from "playwright-core";

/** How every browser test's Chromium is started: headless, quiet, nothing reaching out. */
export function chromiumOptions(): LaunchOptions {
  return {
    executablePath: process.env.CHROMIUM_PATH || "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
      "--disable-quic",
      // A page left for the next test must be gone, not kept frozen where it could still answer.
      "--disable-features=BackForwardCache",
    ],
  };
}
