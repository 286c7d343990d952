import {
  getAppVersion,
  getRegisteredConnectorName,
  getSystemAccessPlatform,
  invoke,
  readConnectorIdentity,
  sessionTokenStore,
} from "./commands";
import { createServiceRequester } from "./service-request";

export const connectorProtocol = {
  clientId: "tesselwick-connector",
  currentVersion: "1",
  headerName: "tesselwick-connector-protocol-version",
  idFormat: "lowercase-hyphenated-uuid",
  idPrefix: "connector-",
  supportedVersions: ["1"],
} as const;

export type AuthorizationAnswer = {
  device_code: string;
  expires_in: number;
  interval?: number;
  verification_uri_complete: string;
  [key: string]: unknown;
};

export type AuthorizationRequest = {
  answer: AuthorizationAnswer;
  requestedConnectorId: string;
  intervalMs: number;
};

export function pollIntervalMs(answer: { interval?: unknown }): number {
  return typeof answer.interval === "number" ? Math.round(answer.interval * 1000) : 5000;
}

export function authorizationRequestBody(parts: {
  identity: { id: string; ownerUserId: string | null };
  platform: string;
  name: string;
  version: string;
}): Record<string, unknown> {
  const body: Record<string, unknown> = {
    capabilities: ["computer"],
    connectorId: parts.identity.id,
    environmentType: "computer",
    name: parts.name,
  };
  if (parts.identity.ownerUserId != null) body.ownerUserId = parts.identity.ownerUserId;
  body.platform = parts.platform;
  body.protocolVersion = connectorProtocol.currentVersion;
  body.runtime = "vorra";
  body.runtimeVersion = parts.version;
  return body;
}

export function createConnectorClient(serviceAddress: string, fetchImpl: typeof fetch = (...a) => fetch(...a)) {
  const send = createServiceRequester(serviceAddress, fetchImpl);
  return {
    readToken: sessionTokenStore.read,
    clearToken: sessionTokenStore.clear,

    async requestAuthorization(): Promise<AuthorizationRequest> {
      const identity = await readConnectorIdentity();
      const platform = await getSystemAccessPlatform();
      const name = await getRegisteredConnectorName();
      const version = await getAppVersion();
      const response = await send("/connectors/authorization-requests", {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify(authorizationRequestBody({ identity, platform, name, version })),
        credentials: "omit",
      });
      if (!response.ok) {
        throw new Error(`Could not request connector authorization (${response.status}).`);
      }
      const answer = (await response.json()) as AuthorizationAnswer;
      return { answer, requestedConnectorId: identity.id, intervalMs: pollIntervalMs(answer) };
    },

    async awaitAuthorization(request: AuthorizationRequest): Promise<void> {
      await invoke("await_connector_authorization", {
        deviceCode: request.answer.device_code,
        expiresIn: request.answer.expires_in,
        intervalMs: request.intervalMs,
        requestedConnectorId: request.requestedConnectorId,
        verificationUrl: request.answer.verification_uri_complete,
      });
    },

    async revokeAuthorization(): Promise<void> {
      const token = await sessionTokenStore.read();
      if (!token) return;
      const response = await send("/connectors/session/revoke", {
        method: "POST",
        headers: {
          authorization: `Bearer ${token}`,
          [connectorProtocol.headerName]: connectorProtocol.currentVersion,
        },
        credentials: "omit",
      });
      if (!response.ok && response.status !== 401) {
        throw new Error(`Could not revoke connector session (${response.status}).`);
      }
      await sessionTokenStore.clear();
    },
  };
}

export type ConnectorClient = ReturnType<typeof createConnectorClient>;
