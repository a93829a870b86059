// Build-time API origin (empty when the build sets none).
export { API_ORIGIN as BUILD_API_ORIGIN } from "../app/buildConfig";
