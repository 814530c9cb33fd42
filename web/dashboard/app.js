// The dashboard: the navigation bar and three views (providers' configuration, metrics, cluster),
// each polling its route while it is shown. The views are addressed "metrics" and "cluster" below
// the base address; the default view is the configuration.
'use strict';

(() => {
  const MAX_ENTRIES = 100;
  const HISTORY = 40;

  function h(tag, attrs, ...children) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (k.startsWith('on')) {
        e.addEventListener(k.slice(2), v);
      } else if (v !== undefined && v !== null && v !== false) {
        e.setAttribute(k, v === true ? '' : String(v));
      }
    }
    for (const c of children.flat()) {
      if (c !== null && c !== undefined && c !== false) {
        e.appendChild(c instanceof Node ? c : document.createTextNode(String(c)));
      }
    }
    return e;
  }

  function message(text) {
    return h('div', {class: 'notice'}, text);
  }

  // --- times ---

  const DATE = new Intl.DateTimeFormat('en-US', {dateStyle: 'medium', timeStyle: 'medium'});

  // An RFC 3339 time as the page shows dates; text that is no time as it came.
  function readableDate(text) {
    if (!text) {
      return '';
    }
    const d = new Date(text);
    return isNaN(d.getTime()) ? text : DATE.format(d);
  }

  // The metrics route sends its time as Go prints one: "2019-11-04 09:16:57.1 +0000 UTC", maybe
  // followed by the monotonic clock's reading (" m=+12.000000001"). Date, clock and offset are
  // all it takes; the zone's name is not needed, nor more than the milliseconds a Date keeps.
  const GO_TIME = /^(\d{4}-\d{2}-\d{2}) (\d{2}:\d{2}:\d{2})(\.\d+)? ([+-]\d{2})(\d{2})(?: |$)/;

  function readableTime(text) {
    const m = GO_TIME.exec(text || '');
    if (!m) {
      return readableDate(text);
    }
    const fraction = m[3] ? (m[3] + '00').slice(0, 4) : '';
    return readableDate(`${m[1]}T${m[2]}${fraction}${m[4]}:${m[5]}`);
  }

  // --- the configuration view ---

  // An object of objects as a list, each entry with the key it stood under as "id".
  function toList(obj) {
    return Object.entries(obj || {}).map(([id, v]) => Object.assign({id}, v));
  }
  function headerPairs(obj) {
    return Object.entries(obj || {}).map(([name, value]) => ({name, value}));
  }

  // The REST API's configurations as a list of providers with lists of frontends and backends.
  function providersOf(answer) {
    return Object.entries(answer || {})
        .filter(([name]) => name !== 'acme' && name !== 'ACME')
        .map(([name, conf]) => ({
          name,
          frontends: toList(conf && conf.frontends).map((f) => ({
            ...f,
            routes: toList(f.routes),
            errors: toList(f.errors),
            customRequestHeaders: headerPairs(f.headers && f.headers.customRequestHeaders),
            customResponseHeaders: headerPairs(f.headers && f.headers.customResponseHeaders),
            sslProxyHeaders: headerPairs(f.headers && f.headers.sslProxyHeaders),
          })),
          backends: toList(conf && conf.backends).map((b) => ({...b, servers: toList(b.servers)})),
        }));
  }

  function matches(entry, keyword) {
    return !keyword || JSON.stringify(entry).toLowerCase().includes(keyword);
  }

  function pairsTable(title, pairs) {
    if (!pairs.length) {
      return null;
    }
    return h('div', {class: 'detail'}, h('h5', {}, title),
             h('table', {}, pairs.map((p) => h('tr', {}, h('td', {}, p.name), h('td', {}, p.value)))));
  }

  function frontendCard(f) {
    return h('div', {class: 'card frontend', 'data-id': f.id},
             h('h4', {}, f.id),
             h('div', {class: 'meta'}, 'Backend: ', h('span', {class: 'ref'}, f.backend || '-'),
               f.entryPoints && f.entryPoints.length ? ['  Entry points: ', f.entryPoints.join(', ')] : null),
             f.routes.length ? h('div', {class: 'detail'}, h('h5', {}, 'Routes'),
                                 h('ul', {}, f.routes.map((r) => h('li', {}, h('code', {}, r.rule || ''), ' ',
                                                                     h('span', {class: 'muted'}, r.id))))) : null,
             f.errors.length ? h('div', {class: 'detail'}, h('h5', {}, 'Error pages'),
                                 h('ul', {}, f.errors.map((e) => h('li', {}, e.id, ': ', (e.status || []).join(', '),
                                                                     ' → ', e.backend || '', e.query || '')))) : null,
             pairsTable('Custom request headers', f.customRequestHeaders),
             pairsTable('Custom response headers', f.customResponseHeaders),
             pairsTable('SSL proxy headers', f.sslProxyHeaders));
  }

  function backendCard(b) {
    return h('div', {class: 'card backend', 'data-id': b.id},
             h('h4', {}, b.id),
             h('table', {class: 'servers'},
               h('tr', {}, h('th', {}, 'Server'), h('th', {}, 'URL'), h('th', {}, 'Weight')),
               b.servers.map((s) => h('tr', {}, h('td', {}, s.id), h('td', {}, s.url || ''),
                                      h('td', {}, s.weight === undefined ? '' : s.weight)))));
  }

  function entryList(cls, title, entries, card) {
    const body = entries.length > MAX_ENTRIES
        ? h('div', {class: 'warning'},
            `${entries.length} entries: too many to show. Type a filter to narrow the list.`)
        : entries.length ? entries.map(card) : h('div', {class: 'muted'}, 'None');
    return h('section', {class: 'column ' + cls}, h('h3', {}, `${title} (${entries.length})`), body);
  }

  function ConfigView() {
    let last = null;  // the previous answer's text: the page is redrawn only when it changes
    let providers = [];
    let selected = null;
    let keyword = '';
    const root = h('div', {class: 'config'});
    const search = h('input', {type: 'search', class: 'search', placeholder: 'Filter by keyword',
                               oninput: () => { keyword = search.value.trim().toLowerCase(); draw(); }});
    const tabs = h('div', {class: 'tabs'});
    const content = h('div', {class: 'content'});
    root.append(h('div', {class: 'toolbar'}, tabs, search), content);
    content.appendChild(message('Loading providers…'));

    function draw() {
      tabs.replaceChildren(...providers.map((p) => h('a', {
        class: 'tab' + (p.name === selected ? ' active' : ''), href: '#', 'data-provider': p.name,
        onclick: (ev) => { ev.preventDefault(); selected = p.name; draw(); },
      }, p.name)));
      const p = providers.find((x) => x.name === selected);
      if (!p) {
        content.replaceChildren(message('No provider.'));
        return;
      }
      content.replaceChildren(
          entryList('frontends', 'Frontends', p.frontends.filter((f) => matches(f, keyword)), frontendCard),
          entryList('backends', 'Backends', p.backends.filter((b) => matches(b, keyword)), backendCard));
    }

    async function poll() {
      const answer = await Api.providers();
      if (answer === null && last !== null) {
        return;  // a failed round keeps what is shown
      }
      const text = JSON.stringify(answer);
      if (text === last) {
        return;
      }
      last = text;
      providers = providersOf(answer);
      if (!providers.some((p) => p.name === selected)) {
        selected = providers.length ? providers[0].name : null;
      }
      draw();
    }

    return {root, poll, period: 2000};
  }

  // --- the metrics view ---

  const COUNTERS = [
    ['config_reloads', 'Configuration reloads'],
    ['server_up', 'Servers up'],
    ['total_request_backend', 'Backend requests'],
    ['total_request_entrypoint', 'Entry point requests'],
  ];

  function MetricsView() {
    const averages = [];
    const root = h('div', {class: 'metrics'}, message('No metrics yet.'));

    async function poll() {
      const m = await Api.metrics();
      if (!m) {
        if (!averages.length) {
          root.replaceChildren(message('No metrics yet.'));
        }
        return;
      }
      averages.push(Number(m.average_response_time_sec) || 0);
      if (averages.length > HISTORY) {
        averages.splice(0, averages.length - HISTORY);
      }
      const codes = Object.entries(m.total_status_code_count || {}).sort((a, b) => a[0].localeCompare(b[0]));
      root.replaceChildren(
          h('div', {class: 'counters'}, COUNTERS.map(([key, title]) =>
            h('div', {class: 'counter', 'data-key': key},
              h('div', {class: 'value'}, String(m[key] === undefined ? 0 : m[key])),
              h('div', {class: 'title'}, title)))),
          h('div', {class: 'charts'},
            h('section', {class: 'panel'}, h('h3', {}, 'Average response time (s)'), Charts.line(averages)),
            h('section', {class: 'panel'}, h('h3', {}, 'Requests by status code'),
              codes.length ? Charts.bars(codes) : message('No request yet.'))),
          h('div', {class: 'muted stamp', title: m.time || null},
            m.time ? 'Updated ' + readableTime(m.time) : ''));
    }

    return {root, poll, period: 3000};
  }

  // --- the cluster view ---

  function nodeTable(nodes) {
    return h('table', {class: 'nodes'},
             h('tr', {}, h('th', {}, 'Name'), h('th', {}, 'IP'), h('th', {}, 'Created'), h('th', {}, 'State')),
             nodes.map((n) => h('tr', {class: 'node' + (n.State === 'DOWN' ? ' down' : '') + (n.IsLeader ? ' leader' : ''),
                                       'data-id': n.ID},
                                 h('td', {class: 'node-name'}, n.Name,
                                   n.IsLeader ? h('span', {class: 'badge leader-mark'}, 'Leader') : null),
                                 h('td', {}, n.IP),
                                 h('td', {}, readableDate(n.CreatedAt)),
                                 h('td', {class: 'state'}, n.State,
                                   n.State === 'DOWN' ? h('span', {class: 'badge down-mark'}, 'Down') : null))));
  }

  function ClusterView() {
    const root = h('div', {class: 'cluster'}, message('Loading nodes…'));
    let shown = false;

    async function poll() {
      const answer = await Api.cluster();
      if (!answer) {
        if (!shown) {
          root.replaceChildren(message('No answer from the cluster.'));
        }
        return;  // a failed round keeps what is shown
      }
      shown = true;
      const nodes = Object.values(answer).sort((a, b) => String(a.Name).localeCompare(String(b.Name)));
      const control = nodes.filter((n) => n.Type === 'CONTROL NODE');
      const data = nodes.filter((n) => n.Type === 'DATA NODE');
      root.replaceChildren(
          h('section', {class: 'panel control-nodes'}, h('h3', {}, `Control nodes (${control.length})`),
            control.length ? nodeTable(control) : message('No control node.')),
          h('section', {class: 'panel data-nodes'}, h('h3', {}, `Data nodes (${data.length})`),
            data.length ? nodeTable(data) : message('No data node.')));
    }

    return {root, poll, period: 10000};
  }

  // --- navigation ---

  const VIEWS = {'': ConfigView, metrics: MetricsView, cluster: ClusterView};
  const main = document.getElementById('view');
  let current = null;

  function viewOf(pathname) {
    const rest = pathname.startsWith(Api.base.pathname) ? pathname.slice(Api.base.pathname.length) : '';
    return Object.prototype.hasOwnProperty.call(VIEWS, rest) ? rest : '';
  }

  function show(name) {
    if (current) {
      clearInterval(current.timer);
    }
    const view = VIEWS[name]();
    current = view;
    document.body.setAttribute('data-view', name || 'providers');
    for (const link of document.querySelectorAll('.nav-link')) {
      link.classList.toggle('active', link.getAttribute('data-view') === name);
    }
    main.replaceChildren(view.root);
    view.poll();
    view.timer = setInterval(() => { if (current === view) view.poll(); }, view.period);
  }

  for (const link of document.querySelectorAll('[data-view]')) {
    link.addEventListener('click', (ev) => {
      ev.preventDefault();
      const name = link.getAttribute('data-view');
      history.pushState({view: name}, '', Api.url(name || './'));
      show(name);
    });
  }
  window.addEventListener('popstate', () => show(viewOf(location.pathname)));

  Api.version().then((v) => {
    if (v) {
      document.getElementById('version').textContent = v.Version || '';
      document.getElementById('codename').textContent = v.Codename || '';
    }
  });
  show(viewOf(location.pathname));
})();
