declare const __TESSELWICK_ENV__: string;
declare const __NEXT_PUBLIC_TESSELWICK_ENV__: string;
declare const __TESSELWICK_SERVICE_ADDRESS__: string;
declare const __TESSELWICK_SITE_ADDRESS__: string;

export type FrontendMode = "remote" | "local";

/** Host name under which the shell serves its own pages. */
export const shellPageHost = "vorra.localhost";
export const localServiceAddress = "http://localhost:42337";
export const localSiteAddress = "http://localhost:42239";
const devServerPort = "42238";
const devServicePort = "42337";

export function resolveMode(buildMode: string, env?: string, nextPublicEnv?: string): FrontendMode {
  const override = env ? env : nextPublicEnv;
  if (override === "local" || override === "remote") return override;
  return buildMode === "production" ? "remote" : "local";
}

/** The local service for a page at `origin` (a development server may sit in front of it). */
export function localServiceAddressFor(origin: string | undefined | null): string {
  if (!origin) return localServiceAddress;
  let url: URL;
  try {
    url = new URL(origin);
  } catch {
    return localServiceAddress;
  }
  if (url.hostname === shellPageHost) return localServiceAddress;
  if (url.port === devServerPort) {
    url.port = devServicePort;
    return url.origin;
  }
  if (url.protocol === "https:" && url.port === "") return url.origin;
  return localServiceAddress;
}

export function resolveServiceAddress(
  mode: FrontendMode,
  remoteAddress: string,
  location: { origin?: string } | undefined,
): string {
  if (mode === "remote") return remoteAddress;
  return localServiceAddressFor(location?.origin);
}

export function resolveSiteAddress(mode: FrontendMode, remoteSite: string): string {
  return mode === "remote" ? remoteSite : localSiteAddress;
}

export const frontendMode: FrontendMode = resolveMode(
  import.meta.env.MODE,
  __TESSELWICK_ENV__,
  __NEXT_PUBLIC_TESSELWICK_ENV__,
);

/** The service this page talks to; read when first needed, since it may depend on the page's own address. */
export function currentServiceAddress(): string {
  return resolveServiceAddress(frontendMode, __TESSELWICK_SERVICE_ADDRESS__, typeof window === "undefined" ? undefined : window.location);
}

export const siteAddress = resolveSiteAddress(frontendMode, __TESSELWICK_SITE_ADDRESS__);
