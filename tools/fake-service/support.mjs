// Helpers shared by the fake service's route modules.

/** The envelope {code, message, data} of the endpoints that answer with one. */
export const envelope = (data, status = 200) => ({ status, body: { code: 0, message: "", data } });

/** A service-style error body: {code, message, data: null}. */
export const failure = (status, message) => ({ status, body: { code: status, message, data: null } });

/**
 * Signed-in endpoints answer 401 without a bearer token, as the service does. A route module
 * that issues access tokens (sign-in) sets `service.hooks.tokenValid(token) -> boolean` in its
 * `start`; until one does, any bearer token passes.
 */
export function requireToken(request, service) {
  const token = bearerToken(request);
  const valid = service?.hooks?.tokenValid;
  if (token && (typeof valid !== "function" || valid(token))) return null;
  return failure(401, "unauthorized");
}

/** The bearer token of a request, or "". */
export function bearerToken(request) {
  return /^Bearer (\S+)$/.exec(request.headers.authorization ?? "")?.[1] ?? "";
}
