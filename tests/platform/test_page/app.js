// Page of the bridge test host: counts the events the back end sends.
window.__seen = { resets: 0 };
window.__CVN_HOST__.listen('mouse-passthrough-reset', () => { window.__seen.resets += 1; });
window.__pageReady = true;
