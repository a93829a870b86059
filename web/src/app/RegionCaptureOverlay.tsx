// The region-selection window's page: a surface over the whole window. Selection comes later.
export function RegionCaptureOverlay() {
  return <div className="region-capture-surface" />;
}
