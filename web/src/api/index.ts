// Server API client: the origin, `apiFetch` (the transport through the host's HTTP service
// with the caller's bearer token), the envelope reader `apiData` and `httpErrorText`.
export * from "./client";
