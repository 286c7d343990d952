import { connectionService, sessionTokenStore } from "./commands";
import { createServiceRequester } from "./service-request";

export type AccountSession = { user: { email: string; [key: string]: unknown }; [key: string]: unknown };

export class AccountServiceError extends Error {
  readonly status: number;
  constructor(status: number) {
    super(`The account service answered ${status}.`);
    this.name = "AccountServiceError";
    this.status = status;
  }
}

export function createAccountClient(serviceAddress: string, fetchImpl: typeof fetch = (...a) => fetch(...a)) {
  const send = createServiceRequester(serviceAddress, fetchImpl);
  return {
    async getSession(): Promise<AccountSession | null> {
      const token = await sessionTokenStore.read();
      const headers: Record<string, string> = {};
      if (token) headers.Authorization = `Bearer ${token}`;
      const response = await send("/auth/get-session", { method: "GET", headers, credentials: "omit" });
      if (!response.ok) throw new AccountServiceError(response.status);
      return (await response.json()) as AccountSession | null;
    },
  };
}

export type AccountClient = ReturnType<typeof createAccountClient>;

/** The fetcher of the `auth` key: no stored token, or no session, means signed out. */
export async function fetchAuth(client: AccountClient): Promise<AccountSession | null> {
  const token = await sessionTokenStore.read();
  if (!token) {
    await connectionService.set(false);
    return null;
  }
  const session = await client.getSession();
  if (session == null) {
    await connectionService.set(false);
    await sessionTokenStore.clear();
    return null;
  }
  return session;
}
