/** The most the page reads of one answer, as the application's own client. */
export const maxAnswerBytes = 16 * 1024 * 1024;

export class ServiceRequestError extends Error {
  constructor(url: string, cause: string) {
    super(`Request to ${url} failed: ${cause}.`);
    this.name = "ServiceRequestError";
  }
}

export type ServiceAnswer = { status: number; ok: boolean; json(): Promise<unknown> };

function sizeText(bytes: number): string {
  return bytes % (1024 * 1024) === 0 ? `${bytes / (1024 * 1024)} MiB` : `${bytes} bytes`;
}

/** The body's JSON value, read as it arrives and given up once it passes `limit` bytes. */
async function readJson(response: Response, url: string, limit: number): Promise<unknown> {
  const tooLarge = new ServiceRequestError(url, `the answer is larger than ${sizeText(limit)}`);
  if (Number(response.headers.get("content-length")) > limit) {
    await response.body?.cancel().catch(() => {});
    throw tooLarge;
  }
  const chunks: Uint8Array[] = [];
  let total = 0;
  const reader = response.body?.getReader();
  for (let next = await reader?.read(); next && !next.done; next = await reader!.read()) {
    total += next.value.byteLength;
    if (total > limit) {
      await reader!.cancel().catch(() => {});
      throw tooLarge;
    }
    chunks.push(next.value);
  }
  const bytes = new Uint8Array(total);
  chunks.reduce((at, chunk) => (bytes.set(chunk, at), at + chunk.byteLength), 0);
  return JSON.parse(new TextDecoder().decode(bytes));
}

/**
 * Requests to the service at `serviceAddress`. A redirect is never followed, and an answer counts
 * only when it comes from that origin: what answers elsewhere must not sign the page out or clear
 * the token. `limit` bounds every answer the page reads.
 */
export function createServiceRequester(serviceAddress: string, fetchImpl: typeof fetch, limit: number = maxAnswerBytes) {
  const origin = new URL(serviceAddress).origin;
  return async (path: string, init: RequestInit): Promise<ServiceAnswer> => {
    const url = `${serviceAddress}${path}`;
    const response = await fetchImpl(url, { ...init, redirect: "manual" });
    const redirected = response.type === "opaqueredirect" || response.redirected || (response.status >= 300 && response.status <= 399);
    const from = response.url ? new URL(response.url).origin : origin;
    if (redirected || from !== origin) {
      await response.body?.cancel().catch(() => {});
      throw new ServiceRequestError(url, redirected ? "the service answered with a redirect, which is not followed" : `the answer came from ${from}`);
    }
    return { status: response.status, ok: response.ok, json: () => readJson(response, url, limit) };
  };
}
