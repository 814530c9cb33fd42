// Requests to the control node that served the page. Every path is relative to the page's base
// address, so the dashboard works behind a proxy that publishes it under a prefix.
'use strict';

const Api = (() => {
  // Fixed at load: the views change the address bar, never the base.
  const base = new URL('./', document.baseURI);

  function url(path) {
    return new URL(path, base).toString();
  }

  // GET `path` as JSON, tried once and then again up to `retries` times. Resolves to the decoded
  // answer, or to null once every try failed (the failure's status goes to the console).
  async function get(path, retries) {
    let last = null;
    for (let attempt = 0; attempt <= retries; attempt++) {
      try {
        const res = await fetch(url(path), {
          headers: {'Access-Control-Allow-Origin': '*'},
          cache: 'no-store',
        });
        if (res.ok) {
          return await res.json();
        }
        last = res.status;
      } catch (err) {
        last = err && err.message ? err.message : String(err);
      }
    }
    console.error('GET ' + path + ' failed: ' + last);
    return null;
  }

  return {
    base,
    url,
    version: () => get('../api/version', 4),
    providers: () => get('../api/providers', 2),
    metrics: () => get('../api/cluster/metrics', 2),
    cluster: () => get('../api/cluster', 2),
  };
})();
