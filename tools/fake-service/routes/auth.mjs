// Desktop sign-in: device codes confirmed (or refused) through control endpoints, the token
// exchange that hands out desktop credentials, session refresh with optional rotation, and
// the short-lived access tokens that every signed-in route checks (`requireToken` asks
// `service.hooks.tokenValid`, set in `start`).
//
//   POST /api/desktop/auth/device    -> {deviceCode, userCode, verificationUri, expiresIn, interval}
//   POST /api/desktop/auth/token     {deviceCode} -> 202 while pending; 200 {status, token, expiresAt}
//                                    once approved ("approved") or denied ("denied"); 410 for a
//                                    code that expired, was used or never existed
//   POST /api/desktop/auth/refresh   Bearer <credential> -> {accessToken, accessTokenExpiresAt,
//                                    rotatedToken, sessionExpiresAt}; 401 for an unknown, revoked
//                                    or ended credential
//
// Control: auth/approve, auth/deny, auth/expire {userCode}; auth/revoke {credential?} (all when
// absent; their access tokens die with them); auth/forget-access {token?} forgets access tokens
// (all when absent), as a restarted service does, while the credentials stay, so a refresh
// issues new ones; auth/access-token {token?, ttlSeconds?} issues an access token for tests
// that do not sign in. Settings under state.auth.settings (PATCH them):
// expiresIn, interval, accessTokenTtl, sessionTtl (seconds), rotate (a new credential on every
// refresh), verificationUri (default: this service's URL + verificationPath).
import { randomBytes, randomInt } from "node:crypto";
import { bearerToken, failure } from "../support.mjs";

/** Every desktop credential begins with these 12 characters (the test build's setting). */
export const CREDENTIAL_PREFIX = "cvn_desktop_";
const ACCESS_PREFIX = "cvn_access_";
const USER_CODE_LETTERS = "BCDFGHJKLMNPQRSTVWXZ";

const dictionary = () => Object.create(null);
const nowSeconds = () => Math.floor(Date.now() / 1000);

export function initialState() {
  return {
    auth: {
      settings: {
        expiresIn: 600,
        interval: 5,
        accessTokenTtl: 900,
        sessionTtl: 30 * 24 * 3600,
        rotate: false,
        verificationPath: "/en/desktop/device",
        verificationUri: null,
      },
      // deviceCode -> {userCode, status: "pending" | "approved" | "denied" | "expired" | "used", expiresAt (ms)}
      codes: dictionary(),
      // credential -> {revoked, sessionExpiresAt (s)}
      credentials: dictionary(),
      // access token -> {expiresAt (ms), credential}
      accessTokens: dictionary(),
    },
  };
}

const entryOf = (table, key) => (typeof key === "string" && Object.hasOwn(table, key) ? table[key] : undefined);

function userCode() {
  let code = "";
  for (let i = 0; i < 8; i += 1) code += USER_CODE_LETTERS[randomInt(USER_CODE_LETTERS.length)];
  return `${code.slice(0, 4)}-${code.slice(4)}`;
}

/** Issues an access token valid for `ttlSeconds` (the settings' lifetime by default). */
export function issueAccessToken(service, { token, ttlSeconds, credential = null } = {}) {
  const auth = service.state.auth;
  const ttl = typeof ttlSeconds === "number" ? ttlSeconds : auth.settings.accessTokenTtl;
  const accessToken = typeof token === "string" && token ? token : ACCESS_PREFIX + randomBytes(16).toString("hex");
  const expiresAt = Date.now() + ttl * 1000;
  auth.accessTokens[accessToken] = { expiresAt, credential };
  return { accessToken, accessTokenExpiresAt: Math.floor(expiresAt / 1000) };
}

/** Forgets one access token, or every one: their requests are answered 401 from now on. */
export function forgetAccessTokens(service, token) {
  const tokens = service.state.auth.accessTokens;
  const chosen = typeof token === "string" ? [token].filter((name) => Object.hasOwn(tokens, name)) : Object.keys(tokens);
  for (const name of chosen) delete tokens[name];
  return { forgotten: chosen.length };
}

function tokenValid(service, token) {
  const entry = entryOf(service.state.auth?.accessTokens ?? dictionary(), token);
  return entry !== undefined && entry.expiresAt > Date.now();
}

function codeByUserCode(state, wanted) {
  for (const [deviceCode, code] of Object.entries(state.auth.codes)) {
    if (code.userCode === wanted) return { deviceCode, code };
  }
  throw new Error(`no device code with user code ${wanted}`);
}

function settle(status) {
  return (json, service) => {
    const { code } = codeByUserCode(service.state, json.userCode);
    if (code.status !== "pending") throw new Error(`the code is ${code.status}, not pending`);
    code.status = status;
    return { status };
  };
}

function newCredential(auth) {
  const credential = CREDENTIAL_PREFIX + randomBytes(24).toString("hex");
  auth.credentials[credential] = { revoked: false, sessionExpiresAt: nowSeconds() + auth.settings.sessionTtl };
  return credential;
}

function revoke(auth, credential) {
  auth.credentials[credential].revoked = true;
  for (const [token, entry] of Object.entries(auth.accessTokens)) {
    if (entry.credential === credential) delete auth.accessTokens[token];
  }
}

export const routes = [
  {
    method: "POST",
    path: "/api/desktop/auth/device",
    handle: (_request, state, service) => {
      const { settings, codes } = state.auth;
      const deviceCode = randomBytes(20).toString("hex");
      const code = { userCode: userCode(), status: "pending", expiresAt: Date.now() + settings.expiresIn * 1000 };
      codes[deviceCode] = code;
      return {
        status: 200,
        body: {
          deviceCode,
          userCode: code.userCode,
          verificationUri: settings.verificationUri ?? service.url + settings.verificationPath,
          expiresIn: settings.expiresIn,
          interval: settings.interval,
        },
      };
    },
  },
  {
    method: "POST",
    path: "/api/desktop/auth/token",
    handle: (request, state) => {
      const auth = state.auth;
      const code = entryOf(auth.codes, request.json?.deviceCode);
      if (code?.status === "pending" && Date.now() >= code.expiresAt) code.status = "expired";
      if (!code || code.status === "expired" || code.status === "used") return failure(410, "expired_token");
      if (code.status === "pending") return { status: 202, body: { status: "pending" } };
      if (code.status === "denied") return { status: 200, body: { status: "denied", token: "", expiresAt: 0 } };
      code.status = "used";
      const token = newCredential(auth);
      return { status: 200, body: { status: "approved", token, expiresAt: auth.credentials[token].sessionExpiresAt } };
    },
  },
  {
    method: "POST",
    path: "/api/desktop/auth/refresh",
    handle: (request, state, service) => {
      const auth = state.auth;
      let credential = bearerToken(request);
      const entry = entryOf(auth.credentials, credential);
      if (!entry || entry.revoked || entry.sessionExpiresAt <= nowSeconds()) return failure(401, "unauthorized");
      let rotatedToken = null;
      if (auth.settings.rotate) {
        rotatedToken = newCredential(auth);
        auth.credentials[rotatedToken].sessionExpiresAt = entry.sessionExpiresAt;
        revoke(auth, credential);
        credential = rotatedToken;
      }
      const access = issueAccessToken(service, { credential });
      return { status: 200, body: { ...access, rotatedToken, sessionExpiresAt: auth.credentials[credential].sessionExpiresAt } };
    },
  },
];

export const control = {
  "auth/approve": settle("approved"),
  "auth/deny": settle("denied"),
  "auth/expire": settle("expired"),
  "auth/revoke": (json, service) => {
    const auth = service.state.auth;
    const chosen = typeof json.credential === "string" ? [json.credential] : Object.keys(auth.credentials);
    for (const credential of chosen) {
      if (!entryOf(auth.credentials, credential)) throw new Error("unknown credential");
      revoke(auth, credential);
    }
    return { revoked: chosen.length };
  },
  "auth/forget-access": (json, service) => forgetAccessTokens(service, json.token),
  "auth/access-token": (json, service) => issueAccessToken(service, { token: json.token, ttlSeconds: json.ttlSeconds }),
};

export function start(service) {
  service.hooks.tokenValid = (token) => tokenValid(service, token);
}
