// The type check and the bundle share no work, so they run side by side; each one's output is
// printed whole once it ends. A failed type check leaves no build behind, as if it had run first.
import { spawn } from "node:child_process";
import { rmSync } from "node:fs";
import { resolve } from "node:path";

const root = resolve(import.meta.dirname, "..");
const bin = (name) => resolve(root, "node_modules/.bin", name);

function run(command, args) {
  return new Promise((done) => {
    const child = spawn(command, args, { cwd: root, stdio: ["ignore", "pipe", "pipe"] });
    const output = [];
    child.stdout.on("data", (chunk) => output.push(chunk));
    child.stderr.on("data", (chunk) => output.push(chunk));
    child.on("error", (error) => done({ code: 1, output: Buffer.from(`${command}: ${error.message}\n`) }));
    child.on("close", (code) => done({ code: code ?? 1, output: Buffer.concat(output) }));
  });
}

const [check, bundle] = await Promise.all([run(bin("tsc"), ["--noEmit", "-p", "tsconfig.json"]), run(bin("vite"), ["build"])]);
process.stdout.write(check.output);
process.stdout.write(bundle.output);
if (check.code !== 0) {
  rmSync(resolve(root, process.env.TESSELWICK_FRONTEND_OUT_DIR || "dist"), { recursive: true, force: true });
  console.error("type check failed");
}
process.exitCode = check.code || bundle.code;
