import { chromium } from "playwright-core";
import type { TestProject } from "vitest/node";
import { chromiumOptions } from "./chromium";

declare module "vitest" {
  export interface ProvidedContext {
    browserEndpoint: string;
  }
}

// One browser for the whole run: each start costs a second or more of a small machine's time,
// and the test files connect to it instead.
export default async function setup(project: TestProject) {
  const server = await chromium.launchServer(chromiumOptions());
  project.provide("browserEndpoint", server.wsEndpoint());
  return () => server.close();
}
