// The telvar dashboard: reads the server's API and its stream of snapshots,
// from its own origin only, with the access token (when there is one) as a
// header on every request.
import './app.css';
import { api, ApiError, hasToken, openStream, pageMeta, takeToken } from './api.js';
import { Chart, CHARTS, hasCpuSensor, hasGpu, ProcessChart } from './charts.js';
import { bar, el, facts, iso, patchChildren, replaceRows } from './dom.js';
import { bytes, clockTime, cpuTime, dateTime, duration, percent, rate } from './format.js';

takeToken();

const meta = (name) => document.querySelector(`meta[name="${name}"]`)?.content ?? '';
let INTERVAL_MS = Number(meta('telvar-interval')) || 1000;
let SIGNAL_TOKEN = meta('telvar-signal-token');
const ROUTES = new Set(meta('telvar-routes').split(',').filter(Boolean));
const MAX_ROWS = 500;
// Once the user sorts, filters, scrolls the table or picks another view, the
// whole list is fetched each round, until the table has been left as it
// opened for this long.
const KEEP_WHOLE_MS = 60000;

const $ = (id) => document.getElementById(id);

const state = {
    snapshot: null,
    load: null,
    memoryDetail: null,
    processes: [],
    tree: [],
    view: 'list',
    sortKey: 'cpu_percent',
    sortDesc: true,
    filter: '',
    cgroup: null,  // path of the cgroup the table is kept to
    members: null,  // pids of the processes in it, for the tree
    range: '5m',
    charts: [],
    chartContext: null,
    selected: null,  // pid of the process in the details panel
    selectedInfo: null,
    ended: false,  // the selected process is gone
    sent: null,  // what the last signal sent to the selected process said
    processChart: null,
    listed: null,  // pids of the latest whole list or tree: a process missing there has ended
    busy: false,
    windowed: false,  // the table holds the busiest processes of the snapshot only
    scrolled: false,  // the table is scrolled down from its first row
    touched: -Infinity,  // when the table was last other than as it opened
    windowRows: 0,  // rows that fill the table's box, and a few to scroll into
    measured: false,  // windowRows was measured from a drawn row
    processRound: false,  // a list and its details are being fetched
    round: 0,
    down: null,  // since when the stream is gone
};

// --- system facts, CPU, memory

function renderFacts(s, load) {
    const sys = s.system;
    const pairs = [
        ['Host', sys.hostname],
        ['OS', sys.os],
        ['Kernel', sys.kernel],
        ['Architecture', sys.cpu_arch],
        ['Up', duration(sys.uptime_seconds)],
        ['Load', load ? `${load.load_1.toFixed(2)} · ${load.load_5.toFixed(2)} · ${load.load_15.toFixed(2)}` : null, 'facts-load'],
        ['Tasks', load ? `${load.tasks_running} running of ${load.tasks_total}` : null, 'facts-tasks'],
        ['Booted', sys.boot_time.replace('T', ' ').replace('Z', ' UTC')],
        ['CPU', `${s.cpu.name} · ${s.cpu.cores} cores, ${s.cpu.threads} threads`],
        ['Memory', bytes(s.memory.total)],
    ];
    if (s.battery && s.battery.present) pairs.push(['Battery', `${s.battery.percent} % · ${s.battery.status}`]);
    facts($('facts'), pairs);
    $('host').textContent = sys.hostname;
    document.title = `${sys.hostname} · telvar`;
}

function renderCpu(cpu, load) {
    $('cpu-total').textContent = percent(cpu.total_usage);
    const freq = cpu.frequency_mhz > 0 ? ` · ${(cpu.frequency_mhz / 1000).toFixed(2)} GHz` : '';
    // No sensor is no figure, not 0 °C.
    const temp = hasCpuSensor({ cpu }) ? ` · ${cpu.temperature_c.toFixed(1)} °C` : '';
    $('cpu-model').textContent = `${cpu.name}${freq}${temp}`;
    const split = load && load.cpu_times_percent;
    $('cpu-split').textContent = split ? ['user', 'system', 'iowait', 'steal']
        .map((k) => `${k} ${percent(split[k] + (k === 'user' ? split.nice : 0), 0)}`).join(' · ') : '';
    const box = $('cpu-bars');
    const cores = cpu.per_core || [];
    box.classList.toggle('many', cores.length > 32);
    if (box.children.length !== cores.length) {
        box.replaceChildren(...cores.map((_, i) => {
            const fill = el('span', { class: 'core-fill' });
            return el('div', { class: 'core', title: `CPU ${i}` }, el('span', { class: 'core-track' }, fill),
                el('span', { class: 'core-label', text: String(i) }));
        }));
    }
    cores.forEach((usage, i) => {
        const core = box.children[i];
        core.title = `CPU ${i}: ${percent(usage)}`;
        const fill = core.querySelector('.core-fill');
        fill.style.height = `${Math.max(0, Math.min(100, usage))}%`;
        fill.classList.toggle('high', usage >= 90);
    });
}

function meterRow(label, used, total, extra) {
    if (!total) {
        return el('div', { class: 'meter-row' }, el('span', { class: 'meter-label', text: label }),
            el('span', { class: 'muted', text: 'none' }));
    }
    return el('div', { class: 'meter-row' },
        el('span', { class: 'meter-label', text: label }),
        bar(used / total, `${label} used`),
        el('span', { class: 'meter-value', text: `${bytes(used)} of ${bytes(total)}${extra || ''}` }));
}

function renderMemory(m, d) {
    const rows = [meterRow('Memory', m.used, m.total, ` · ${percent((100 * m.used) / m.total)}`)];
    const cache = d ? `buffers ${bytes(d.buffers)} · cache ${bytes(d.cached)}` : `cache ${bytes(m.cached)}`;
    rows.push(el('div', { class: 'meter-sub muted', id: 'memory-sub', text: `${cache} · available ${bytes(m.available)}` }));
    rows.push(meterRow('Swap', m.swap_used, m.swap_total));
    if (d && m.swap_total) {
        rows.push(el('div', { class: 'meter-sub muted', id: 'swap-traffic',
            text: `in ${rate(d.swap_in_bytes_sec)} · out ${rate(d.swap_out_bytes_sec)}` }));
    }
    patchChildren($('memory'), rows);
}

function renderPressure(load) {
    const p = load && load.pressure;
    $('pressure-card').hidden = !p;
    if (!p) return;
    replaceRows($('pressure').tBodies[0], ['cpu', 'memory', 'io'].filter((k) => p[k]).map((k) => el('tr', { 'data-resource': k },
        el('td', { text: k }),
        el('td', { class: 'num', text: percent(p[k].some_avg10) }),
        el('td', { class: 'num', text: k === 'cpu' && !p[k].full_avg10 ? '–' : percent(p[k].full_avg10) }),
        el('td', { class: 'num', text: percent(p[k].some_avg300) }))));
}

function renderSensors(sensors) {
    const list = (sensors && sensors.temperatures) || [];
    const fans = (sensors && sensors.fans) || [];
    // Only a machine with sensors gets the panel.
    $('sensors-card').hidden = list.length === 0 && fans.length === 0;
    const temp = (v) => (v == null ? '–' : `${v.toFixed(1)} °C`);
    replaceRows($('sensors').tBodies[0], [
        ...list.map((t) => el('tr', {}, el('td', { class: 'clip', title: `${t.chip} ${t.label}` }, iso(`${t.chip} ${t.label || ''}`.trim())),
            el('td', { class: 'num', text: temp(t.current_c) }), el('td', { class: 'num', text: temp(t.high_c) }))),
        ...fans.map((f) => el('tr', {}, el('td', { class: 'clip' }, iso(`${f.chip} ${f.label || ''}`.trim())),
            el('td', { class: 'num', text: `${f.rpm} rpm` }), el('td', { class: 'num', text: '–' }))),
    ]);
}

function renderGpu(s) {
    const present = hasGpu(s);
    $('gpu-card').hidden = !present;
    if (!present) return;
    const g = s.gpu;
    facts($('gpu'), [
        ['Name', g.name], ['Driver', g.driver], ['Usage', percent(g.usage_percent)],
        ['Memory', g.vram_total ? `${bytes(g.vram_used)} of ${bytes(g.vram_total)}` : '–'],
        ['Temperature', g.temperature_c > 0 ? `${g.temperature_c.toFixed(1)} °C` : '–'],
        ['Power', g.power_watts > 0 ? `${g.power_watts.toFixed(1)} W` : '–'],
    ]);
}

// --- storage, network and cgroups

const fromDisk = (d) => ({ mount: d.mount, device: d.name, fs: d.fs, total: d.total, used: d.used });

function renderFilesystems(list) {
    replaceRows($('filesystems').tBodies[0], list.map((d) => el('tr', { 'data-mount': d.mount },
        el('td', { class: 'mono clip', title: d.mount }, iso(d.mount)),
        el('td', { class: 'mono clip opt', title: d.device }, iso(d.device)),
        el('td', { class: 'clip opt', text: d.fs }),
        el('td', { class: 'num', text: bytes(d.total) }),
        el('td', { class: 'used' }, bar(d.total ? d.used / d.total : 0, `${d.mount} used`),
            el('span', { class: 'meter-value', text: `${bytes(d.used)} · ${percent(d.total ? (100 * d.used) / d.total : 0, 0)}` })))));
}

function renderBlockDevices(list) {
    const latency = (v) => (v == null ? '–' : `${v.toFixed(1)}`);
    replaceRows($('block-devices').tBodies[0], list.filter((b) => b.size_bytes > 0).map((b) => el('tr', { 'data-device': b.name },
        el('td', { class: 'mono clip', title: b.model ? `${b.name} · ${b.model}` : b.name }, iso(b.name)),
        el('td', { class: 'num', text: (b.reads_sec + b.writes_sec).toFixed(0) }),
        el('td', { class: 'num', text: rate(b.read_bytes_sec) }),
        el('td', { class: 'num', text: rate(b.write_bytes_sec) }),
        el('td', { class: 'num', text: percent(b.busy_percent, 0) }),
        el('td', { class: 'num opt', text: `${latency(b.read_latency_ms)} / ${latency(b.write_latency_ms)} ms` }))));
}

function addresses(n) {
    const list = [...(n.ipv4 || []), ...(n.ipv6 || [])].map((a) => `${a.address}/${a.prefix}`);
    return list.length ? list : ['–'];
}

function renderInterfaces(list) {
    replaceRows($('interfaces').tBodies[0], list.map((n) => {
        const all = addresses(n);
        const speed = n.speed_mbps ? ` · ${n.speed_mbps >= 1000 ? `${n.speed_mbps / 1000} Gb/s` : `${n.speed_mbps} Mb/s`}` : '';
        return el('tr', { 'data-name': n.name },
            el('td', { class: 'mono clip', title: n.name }, iso(n.name)),
            el('td', { class: 'clip opt', text: `${n.operstate}${speed}` }),
            el('td', { class: 'mono addr-list', title: all.join('\n') }, ...all.map((a) => el('div', { class: 'clip' }, iso(a)))),
            el('td', { class: 'num', text: rate(n.rx_bytes_sec) }),
            el('td', { class: 'num', text: rate(n.tx_bytes_sec) }),
            el('td', { class: 'num opt', text: String(n.rx_errors_total + n.tx_errors_total) }),
            el('td', { class: 'num opt', text: String(n.rx_dropped_total + n.tx_dropped_total) }),
            el('td', { class: 'num opt', text: bytes(n.rx_bytes_total) }),
            el('td', { class: 'num opt', text: bytes(n.tx_bytes_total) }));
    }));
}

// Memory against the cgroup's own limit, when it has one.
function cgroupMemory(g) {
    if (g.memory_current == null) return el('td', { class: 'num', text: '–' });
    const limited = g.memory_max != null;
    return el('td', { class: 'num mem', title: limited ? `${bytes(g.memory_current)} of its limit ${bytes(g.memory_max)}` : 'no limit of its own' },
        bytes(g.memory_current), limited ? el('span', { class: 'limit', text: ` / ${bytes(g.memory_max)}` }) : null);
}

function renderCgroups(list) {
    $('cgroups-card').hidden = !list || list.length === 0;
    if (!list) return;
    replaceRows($('cgroups').tBodies[0], list.map((g) => el('tr', { 'data-path': g.path, class: g.path === state.cgroup ? 'selected' : '' },
        el('td', { class: 'mono clip pick', title: `${g.path}: show its processes` },
            el('button', { type: 'button', 'aria-pressed': String(g.path === state.cgroup) }, iso(g.path))),
        el('td', { class: 'num', text: g.cpu_percent == null ? '–' : percent(g.cpu_percent) }),
        cgroupMemory(g),
        el('td', { class: 'num opt', text: rate(g.read_bytes_sec) }),
        el('td', { class: 'num opt', text: rate(g.write_bytes_sec) }),
        el('td', { class: 'num', text: String(g.processes) }))));
}

const optional = (route, path) => (ROUTES.has(route) ? api(path).catch(() => null) : Promise.resolve(null));

// The cards on screen (or about to be): the others ask for their figures
// only every fifth round, so that they are close to right when scrolled to.
const onScreen = new Set();

function watchCards() {
    const observer = new IntersectionObserver((entries) => {
        for (const e of entries) {
            if (e.isIntersecting) onScreen.add(e.target.id);
            else onScreen.delete(e.target.id);
        }
    }, { rootMargin: '100px' });
    for (const card of document.querySelectorAll('section.card')) observer.observe(card);
}

// Each panel's answer, undefined for one not asked this round.
function fetchPanels() {
    // Sizes and sensors change slowly: every fifth round is enough.
    const slow = state.round % 5 === 1;
    const near = (card) => slow || onScreen.has(card);
    return Promise.all([
        near('block-card') ? optional('block_devices', '/api/block_devices') : undefined,
        slow || !state.filesystems ? optional('filesystems', '/api/filesystems') : undefined,
        near('net-card') ? optional('interfaces', '/api/interfaces') : undefined,
        near('cgroups-card') ? optional('cgroups', '/api/cgroups?limit=8&sort=cpu') : undefined,
        slow ? optional('sensors', '/api/sensors') : undefined,
    ]);
}

function renderPanels(s, [blocks, filesystems, interfaces, cgroups, sensors]) {
    if (blocks) renderBlockDevices(blocks);
    if (filesystems) state.filesystems = filesystems;
    renderFilesystems(state.filesystems ?? s.disks.map(fromDisk));
    if (interfaces) renderInterfaces(interfaces);
    if (cgroups !== undefined) renderCgroups(cgroups);
    if (sensors) renderSensors(sensors);
    renderGpu(s);
}

// --- charts

function chartNames() {
    return state.charts.flatMap((c) => c.def.series.map((s) => s.name)).join(',');
}

async function setupCharts() {
    state.charts.forEach((c) => c.destroy());
    const box = $('charts');
    const defs = CHARTS.filter((c) => !c.when || c.when(state.chartContext));
    state.charts = defs.map((def) => new Chart(def, box, state.range));
    await refreshCharts(true);
}

async function fetchSeries(all) {
    if (!state.charts.length) return null;
    const since = all ? 0 : Math.min(...state.charts.map((c) => c.lastTime()));
    const range = state.range;
    const charts = state.charts;
    try {
        const answer = await api(`/api/series?range=${range}&names=${chartNames()}${since ? `&since=${since}` : ''}`);
        return { range, charts, answer };
    } catch {
        return null;  // the next round asks again
    }
}

function applySeries(got) {
    if (!got || got.range !== state.range || got.charts !== state.charts) return;
    state.charts.forEach((c) => c.add(got.answer));
}

async function refreshCharts(all) {
    applySeries(await fetchSeries(all));
}

function setupRange() {
    const buttons = [...document.querySelectorAll('[data-range]')];
    for (const b of buttons) {
        b.addEventListener('click', () => {
            state.range = b.dataset.range;
            buttons.forEach((x) => x.setAttribute('aria-pressed', String(x === b)));
            setupCharts();
        });
    }
    new ResizeObserver(() => state.charts.forEach((c) => c.resize())).observe($('charts'));
}

// --- processes

// Columns that only show when the list carries their figure.
const OPTIONAL_KEYS = ['nice', 'cpu_seconds'];

function matches(p, text) {
    if (!text) return true;
    const t = text.toLowerCase();
    return String(p.pid) === t || p.name.toLowerCase().includes(t) ||
        (p.command || '').toLowerCase().includes(t) || (p.user || '').toLowerCase().includes(t);
}

function compare(a, b) {
    const k = state.sortKey;
    const x = a[k] ?? (typeof b[k] === 'string' ? '' : -Infinity);
    const y = b[k] ?? (typeof a[k] === 'string' ? '' : -Infinity);
    const order = typeof x === 'string' ? x.localeCompare(y) : x - y;
    return (state.sortDesc ? -order : order) || a.pid - b.pid;
}

function cell(key, p, depth) {
    switch (key) {
    case 'pid': return el('td', { class: 'num mono', text: p.pid });
    case 'name': {
        const td = el('td', { class: 'clip name', title: p.name });
        if (depth > 0) {
            const indent = el('span', { class: 'indent', text: '└ ' });
            indent.style.paddingLeft = `${Math.min(depth - 1, 12) * 12}px`;
            td.append(indent);
        }
        td.append(iso(p.name));
        return td;
    }
    case 'user': return el('td', { class: 'clip opt', title: p.user }, iso(p.user ?? '–'));
    case 'nice': return el('td', { class: 'num opt', text: p.nice ?? '–', 'data-nice': p.nice });
    case 'status': return el('td', { class: 'clip opt', text: p.status });
    case 'cpu_percent': return el('td', { class: 'num', text: p.cpu_percent.toFixed(1), 'data-cpu': p.cpu_percent });
    case 'memory_bytes': return el('td', { class: 'num', text: bytes(p.memory_bytes), 'data-bytes': p.memory_bytes });
    case 'memory_percent': return el('td', { class: 'num opt', text: p.memory_percent == null ? '–' : p.memory_percent.toFixed(1) });
    case 'read_bytes_sec': return el('td', { class: 'num opt', text: rate(p.read_bytes_sec) });
    case 'write_bytes_sec': return el('td', { class: 'num opt', text: rate(p.write_bytes_sec) });
    case 'threads': return el('td', { class: 'num opt', text: p.threads });
    case 'cpu_seconds': return el('td', { class: 'num opt', text: cpuTime(p.cpu_seconds), 'data-seconds': p.cpu_seconds });
    case 'command': return el('td', { class: 'cmd mono clip opt', title: p.command }, iso(p.command ?? ''));
    default: return el('td');
    }
}

function shownKeys() {
    const sample = state.view === 'tree' ? state.tree[0] : state.processes[0];
    const keys = [];
    for (const th of $('processes').tHead.rows[0].cells) {
        const key = th.dataset.key;
        const show = !OPTIONAL_KEYS.includes(key) || (sample != null && sample[key] !== undefined);
        th.hidden = !show;
        if (show) keys.push(key);
    }
    return keys;
}

function processRow(p, depth, keys) {
    const row = el('tr', { 'data-pid': p.pid, tabIndex: 0, class: p.pid === state.selected ? 'selected' : '' });
    for (const key of keys) row.append(cell(key, p, depth));
    return row;
}

// The tree flattened in display order; with a filter, the matching
// processes and the parents that lead to them. Counts every node and the
// matching ones, so "N of M" means what it means in the list.
function flattenTree(nodes, depth, out, counts) {
    let any = false;
    for (const node of [...nodes].sort(compare)) {
        const rows = [];
        // Kept to a cgroup, the tree counts its processes only, as the list does.
        const member = !state.members || state.members.has(node.pid);
        if (member) counts.total += 1;
        const hit = member && matches(node, state.filter);
        if (hit) counts.matched += 1;
        const below = flattenTree(node.children || [], depth + 1, rows, counts);
        if (below || hit) {
            out.push([node, depth], ...rows);
            any = true;
        }
    }
    return any;
}

function renderProcesses() {
    let rows;
    let matched;
    let total;
    if (state.view === 'tree') {
        const counts = { total: 0, matched: 0 };
        rows = [];
        flattenTree(state.tree, 0, rows, counts);
        ({ matched, total } = counts);
    } else {
        // The window comes sorted by the server; the local sort only keeps
        // the table right until the next answer after a click.
        rows = state.processes.filter((p) => matches(p, state.filter)).sort(compare).map((p) => [p, 0]);
        matched = rows.length;
        total = state.processes.length;
    }
    const keys = shownKeys();
    const focused = document.activeElement?.closest?.('#processes tbody tr')?.dataset.pid;
    replaceRows($('processes').tBodies[0], rows.slice(0, MAX_ROWS).map(([p, depth]) => processRow(p, depth, keys)));
    if (focused && document.activeElement?.closest?.('#processes tbody tr')?.dataset.pid !== focused) {
        $('processes').tBodies[0].querySelector(`tr[data-pid="${focused}"]`)?.focus();
    }
    const cut = rows.length > MAX_ROWS ? ` · first ${MAX_ROWS} shown` : '';
    const count = state.windowed && !state.filter ? `busiest ${total} · scroll for all` : state.filter ? `${matched} of ${total}` : `${total}`;
    setText($('proc-count'), count + cut);
    for (const th of $('processes').tHead.rows[0].cells) {
        const sort = th.dataset.key === state.sortKey ? (state.sortDesc ? 'descending' : 'ascending') : 'none';
        if (th.getAttribute('aria-sort') !== sort) th.setAttribute('aria-sort', sort);
    }
}

function setText(node, text) {
    if (node.textContent !== text) node.textContent = text;
}

// The table as it opens: the list, busiest first, unfiltered, at its top.
function asOpened() {
    return state.view === 'list' && !state.filter && !state.cgroup && !state.scrolled &&
        state.sortKey === 'cpu_percent' && state.sortDesc;
}

// As opened (and for a while after), the table shows the busiest processes
// that every snapshot carries, sorted and cut by the server: no request.
function wantsWindow(s) {
    if (!asOpened()) state.touched = Date.now();
    if (Date.now() - state.touched < KEEP_WHOLE_MS) return false;
    if (!state.windowRows) state.windowRows = rowsOnScreen() || 30;
    return Boolean(s && Array.isArray(s.processes)) && s.processes.length >= state.windowRows;
}

// 0 until a row is drawn to measure.
function rowsOnScreen() {
    const table = $('processes');
    const row = table.tBodies[0].rows[0]?.getBoundingClientRect().height;
    if (!row) return 0;
    const box = table.closest('.scroll');
    const height = (parseFloat(getComputedStyle(box).maxHeight) || box.clientHeight) - table.tHead.getBoundingClientRect().height;
    return Math.ceil(height / Math.max(row, 16)) + 5;
}

async function refreshProcesses() {
    if (wantsWindow(state.snapshot)) {
        state.processes = state.snapshot.processes.slice(0, state.windowRows);
        // The first window was a guess: measured once its rows are drawn.
        const measured = state.measured ? 0 : rowsOnScreen();
        if (measured) {
            state.measured = true;
            state.windowRows = measured;
            state.processes = state.snapshot.processes.slice(0, measured);
        }
        state.windowed = true;
        state.members = null;
        // A window does not tell whether a process has ended: the details ask.
        state.listed = null;
        renderProcesses();
        $('processes').dataset.view = 'list';
        $('processes').dataset.cgroup = '';
        $('processes').dataset.window = String(state.processes.length);
        return;
    }
    if (state.busy) return;
    state.busy = true;
    const view = state.view;
    const cgroup = state.cgroup;
    // The server decides which processes are in the cgroup.
    const listPath = cgroup ? `/api/processes?limit=0&cgroup=${encodeURIComponent(cgroup)}` : '/api/processes?limit=0';
    try {
        if (view === 'tree') {
            const [tree, members] = await Promise.all([api('/api/process_tree?limit=0'), cgroup ? api(listPath) : null]);
            if (view !== state.view || cgroup !== state.cgroup) return;
            state.tree = tree;
            state.members = members ? new Set(members.map((p) => p.pid)) : null;
            const pids = new Set();
            const walk = (nodes) => nodes.forEach((n) => { pids.add(n.pid); walk(n.children || []); });
            walk(tree);
            state.listed = pids;
        } else {
            const list = await api(listPath);
            if (view !== state.view || cgroup !== state.cgroup) return;
            state.processes = list;
            state.windowed = false;
            state.members = null;
            // Kept to a cgroup, the list no longer tells whether a process is gone.
            state.listed = cgroup ? null : new Set(list.map((p) => p.pid));
        }
        if (view === 'tree') state.windowed = false;
        renderProcesses();
        // Tells (a test, a person with the inspector) which data is shown.
        $('processes').dataset.view = view;
        $('processes').dataset.cgroup = cgroup ?? '';
        $('processes').dataset.window = '';
    } catch (e) {
        // A cgroup removed since it was chosen is no longer listed: back to every process.
        if (cgroup && e instanceof ApiError && e.status === 400 && cgroup === state.cgroup) chooseCgroup(null);
        else $('proc-count').textContent = `(${e.message})`;
    } finally {
        state.busy = false;
    }
}

function chooseCgroup(path) {
    state.cgroup = path;
    state.members = null;
    $('cgroup-chip').hidden = path == null;
    $('cgroup-chip-path').textContent = path ?? '';
    for (const row of $('cgroups').tBodies[0].rows) {
        const chosen = row.dataset.path === path;
        row.classList.toggle('selected', chosen);
        row.querySelector('button')?.setAttribute('aria-pressed', String(chosen));
    }
    state.busy = false;
    refreshProcesses();
}

const TEXT_KEYS = ['pid', 'name', 'user', 'status', 'command'];

// The user asked for more than the window: the whole list now, not at the
// next round.
function askWhole() {
    if (!state.windowed || asOpened()) return;
    state.touched = Date.now();
    refreshProcesses();
}

function setupProcessTable() {
    for (const th of $('processes').tHead.rows[0].cells) {
        th.querySelector('button').addEventListener('click', () => {
            const key = th.dataset.key;
            if (state.sortKey === key) state.sortDesc = !state.sortDesc;
            else {
                state.sortKey = key;
                state.sortDesc = !TEXT_KEYS.includes(key);
            }
            renderProcesses();
            askWhole();
        });
    }
    $('filter').addEventListener('input', (e) => {
        state.filter = e.target.value.trim();
        renderProcesses();
        askWhole();
    });
    const box = $('processes').closest('.scroll');
    box.addEventListener('scroll', () => {
        const scrolled = box.scrollTop > 0;
        if (scrolled === state.scrolled) return;
        state.scrolled = scrolled;
        askWhole();
    }, { passive: true });
    window.addEventListener('resize', () => { state.measured = false; });
    const setView = (view) => {
        state.view = view;
        state.busy = false;
        $('view-list').setAttribute('aria-pressed', String(view === 'list'));
        $('view-tree').setAttribute('aria-pressed', String(view === 'tree'));
        refreshProcesses();
    };
    $('cgroups').tBodies[0].addEventListener('click', (e) => {
        const row = e.target.closest('tr[data-path]');
        if (row) chooseCgroup(row.dataset.path === state.cgroup ? null : row.dataset.path);
    });
    $('cgroup-clear').addEventListener('click', () => {
        chooseCgroup(null);
        $('filter').focus();
    });
    $('view-list').addEventListener('click', () => setView('list'));
    $('view-tree').addEventListener('click', () => setView('tree'));
    const open = (e) => {
        const row = e.target.closest('tr[data-pid]');
        if (row) openDetails(Number(row.dataset.pid), row);
    };
    $('processes').tBodies[0].addEventListener('click', open);
    $('processes').tBodies[0].addEventListener('keydown', (e) => {
        if (e.key === 'Enter' || e.key === ' ') {
            e.preventDefault();
            open(e);
        } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
            e.preventDefault();
            const row = e.target.closest('tr');
            (e.key === 'ArrowDown' ? row?.nextElementSibling : row?.previousElementSibling)?.focus();
        }
    });
}

// --- details and signals

function detailPairs(d) {
    const mem = d.memory || {};
    const io = d.io || {};
    const times = d.cpu_times || {};
    const cmd = Array.isArray(d.cmdline) ? d.cmdline.join(' ') : d.command;
    const ids = (x) => (x ? `${x.real} · ${x.effective} · ${x.saved}` : null);
    const n = (v, f) => (v == null ? null : f(v));
    return [
        ['PID', d.pid],
        ['Parent', d.ppid],
        ['User', d.user],
        ['uid real · eff · saved', ids(d.uids)],
        ['gid real · eff · saved', ids(d.gids)],
        ['State', d.state != null ? `${d.state} (${d.status})` : d.status],
        ['Nice · priority', d.nice != null ? `${d.nice} · ${d.priority}` : null],
        ['Started', d.start_time != null ? dateTime(d.start_time) : null, 'details-start'],
        ['CPU', n(d.cpu_percent, percent), 'details-cpu'],
        ['CPU time user · system', times.user != null ? `${times.user.toFixed(2)} s · ${times.system.toFixed(2)} s` : null],
        ['Children user · system', times.children_user != null ? `${times.children_user.toFixed(2)} s · ${times.children_system.toFixed(2)} s` : null],
        ['Resident', bytes(mem.rss ?? d.memory_bytes)],
        ['Virtual', n(mem.vms, bytes)],
        ['Shared · text · data', mem.shared != null ? `${bytes(mem.shared)} · ${bytes(mem.text)} · ${bytes(mem.data)}` : null],
        ['USS · PSS · swap', mem.uss != null ? `${bytes(mem.uss)} · ${bytes(mem.pss)} · ${bytes(mem.swap)}` : null],
        ['I/O read · written', io.read_bytes_total != null ? `${bytes(io.read_bytes_total)} · ${bytes(io.write_bytes_total)}` : null],
        ['Threads', d.threads],
        ['Open files', d.fds],
        ['Context switches', d.context_switches ? `${d.context_switches.voluntary} voluntary · ${d.context_switches.involuntary} involuntary` : null],
        ['Terminal', d.terminal],
        ['Executable', d.exe],
        ['Directory', d.cwd],
        ['cgroup', d.cgroup],
        ['Command', cmd],
        ['Not readable', d.denied && d.denied.length ? d.denied.join(', ') : null],
    ];
}

function cgroupPairs(g) {
    const cpu = g.cpu || {};
    const mem = g.memory || {};
    const pids = g.pids || {};
    return [
        ['Path', g.path],
        ['CPU', cpu.usage_percent != null ? percent(cpu.usage_percent) : null],
        ['CPU limit', cpu.limit_cores != null ? `${cpu.limit_cores} cores` : 'none'],
        ['Memory', mem.current != null ? `${bytes(mem.current)}${mem.max != null ? ` of ${bytes(mem.max)}` : ' (no limit)'}` : null],
        ['Memory high', n0(mem.high, bytes)],
        ['Processes', pids.current != null ? `${pids.current}${pids.max != null ? ` of ${pids.max}` : ''}` : null],
        ['OOM kills', mem.oom_kills_total],
        ['Effective', g.effective ? `${g.effective.cores} cores · ${bytes(g.effective.memory_bytes)}` : null],
    ];
}

function n0(v, f) {
    return v == null ? null : f(v);
}

// --- the process's threads, open files and connections

// A process with thousands of threads or descriptors: the drawer shows the first ones.
const LIST_ROWS = 200;
const LISTS = ['threads', 'files', 'connections'];

// One list of the drawer: its rows, or a quiet line in their place.
function showList(name, rows, total, note) {
    const box = $(`details-${name}-box`);
    const line = box.querySelector('.quiet');
    const table = $(`details-${name}`);
    box.hidden = false;
    line.textContent = note || '';
    line.hidden = !note;
    table.hidden = Boolean(note) || total === 0;
    $(`details-${name}-count`).textContent = note ? '' : total > rows.length ? `(${rows.length} of ${total})` : `(${total})`;
    if (!note && total === 0) {
        line.textContent = 'none';
        line.hidden = false;
    }
    replaceRows(table.tBodies[0], note ? [] : rows);
}

function hideLists() {
    for (const name of LISTS) {
        $(`details-${name}-box`).hidden = true;
        replaceRows($(`details-${name}`).tBodies[0], []);
    }
}

// What a refused or missing answer means here.
function quietReason(e) {
    if (e instanceof ApiError && e.status === 403) return 'not permitted';
    if (e instanceof ApiError && e.status === 404) return 'ended';
    return null;
}

const clipCell = (text) => el('td', { class: 'mono clip', title: text }, iso(text));

function threadRows(list) {
    const share = (t) => (t.cpu_percent == null ? -1 : t.cpu_percent);
    return [...list].sort((a, b) => share(b) - share(a) || a.tid - b.tid).slice(0, LIST_ROWS).map((t) => {
        const times = t.cpu_times || {};
        return el('tr', { 'data-tid': t.tid },
            el('td', { class: 'num mono', text: t.tid }),
            el('td', { class: 'clip', title: t.name }, iso(t.name)),
            el('td', { text: t.status ?? t.state }),
            el('td', { class: 'num', text: t.cpu_percent == null ? '–' : t.cpu_percent.toFixed(1), 'data-cpu': t.cpu_percent }),
            el('td', { class: 'num', text: times.user != null ? cpuTime(times.user + times.system) : '–' }));
    });
}

function fileRows(list) {
    return list.slice(0, LIST_ROWS).map((f) => el('tr', { 'data-fd': f.fd },
        el('td', { class: 'num mono', text: f.fd }),
        el('td', { text: f.type ?? '–' }),
        clipCell(f.path ?? f.target ?? 'not readable')));
}

// "addr:port", IPv6 in brackets; a UNIX socket's path or abstract name as it stands.
function endpoint(address, port) {
    if (address == null) return '–';
    if (port == null) return address;
    return address.includes(':') ? `[${address}]:${port}` : `${address}:${port}`;
}

function connectionRows(list) {
    return list.slice(0, LIST_ROWS).map((c) => el('tr', { 'data-inode': c.inode },
        el('td', { text: c.protocol ?? c.family }),
        el('td', { text: c.state }),
        clipCell(endpoint(c.local_address, c.local_port)),
        clipCell(endpoint(c.remote_address, c.remote_port))));
}

// The kernel keeps a process's descriptors to those who may trace it; the
// server then answers 403, so the page does not ask.
const filesRefused = (info) => (info.denied || []).some((k) => k === 'fds' || k === 'cwd' || k === 'io');

async function loadLists(pid, info) {
    const ask = (route, path) => (ROUTES.has(route) ? api(path).then((v) => ({ v }), (e) => ({ e })) : null);
    const refused = filesRefused(info);
    const [threads, files, sockets] = await Promise.all([
        ask('threads', `/api/threads?pid=${pid}`),
        refused ? null : ask('open_files', `/api/open_files?pid=${pid}`),
        refused ? null : ask('connections', '/api/connections'),
    ]);
    if (state.selected !== pid || state.ended) return;
    const show = (name, answer, rows, items) => {
        if (!answer) return;
        if (answer.e) {
            const reason = quietReason(answer.e);
            if (reason) showList(name, [], 0, reason);
            return;  // anything else: the next round asks again
        }
        const list = items(answer.v);
        if (list == null) showList(name, [], 0, 'not permitted');
        else showList(name, rows(list), list.length);
    };
    show('threads', threads, threadRows, (v) => v.threads ?? []);
    const filesDenied = refused || (files && files.v && files.v.files == null);
    if (filesDenied) {
        if (ROUTES.has('open_files')) showList('files', [], 0, 'not permitted');
        // Whose sockets they are is read from the same descriptors.
        if (ROUTES.has('connections')) showList('connections', [], 0, 'not permitted');
        return;
    }
    show('files', files, fileRows, (v) => v.files);
    show('connections', sockets, connectionRows,
        (v) => v.filter((c) => (c.processes || []).some((p) => p.pid === pid)));
}

function showEnded(pid) {
    state.ended = true;
    state.selectedInfo = null;
    $('details-title').replaceChildren(`Process ${pid}`);
    facts($('details-body'), [['PID', pid], ['State', 'ended']]);
    if ($('details-actions')) $('details-actions').hidden = true;
    for (const name of LISTS) {
        if (!$(`details-${name}-box`).hidden) showList(name, [], 0, 'ended');
    }
}

// After a signal the process may be gone: the list says so without a 404.
async function stillListed(info) {
    const list = await api(`/api/processes?limit=0&filter=${encodeURIComponent(info.name.slice(0, 127))}`);
    return list.some((p) => p.pid === info.pid);
}

async function loadDetails(withCgroup) {
    const pid = state.selected;
    if (pid == null || state.ended) return;
    let info = null;
    let message = '';
    try {
        // Gone from the latest list: ended, said without asking (and a 404).
        if (state.listed && !state.listed.has(pid)) {
            showEnded(pid);
            return;
        }
        if (state.sent && state.selectedInfo && !(await stillListed(state.selectedInfo))) {
            if (state.selected === pid) showEnded(pid);
            return;
        }
        info = await api(`/api/process?pid=${pid}`);
    } catch (e) {
        message = e.status === 404 ? '' : e.message;
        if (e.status === 404 && state.selected === pid) {
            showEnded(pid);
            return;
        }
    }
    if (state.selected !== pid || !info) {
        if (message) $('details-message').textContent = message;
        return;
    }
    state.selectedInfo = info;
    $('details-title').replaceChildren(iso(info.name), ` (${pid})`);
    facts($('details-body'), detailPairs(info));
    state.processChart?.push(Date.now() / 1000, info.cpu_percent, info.memory ? info.memory.rss : null);
    const canSignal = Boolean(SIGNAL_TOKEN) && info.start_ticks != null;
    if ($('details-actions')) $('details-actions').hidden = !canSignal;
    await loadLists(pid, info);
    if (state.selected !== pid) return;
    if (withCgroup && ROUTES.has('cgroup')) {
        const g = await api(`/api/cgroup?pid=${pid}`).catch(() => null);
        if (state.selected !== pid) return;
        $('details-cgroup-head').hidden = !g;
        facts($('details-cgroup'), g ? cgroupPairs(g) : []);
    }
}

function openDetails(pid, row) {
    state.selected = pid;
    state.sent = null;
    state.ended = false;
    state.selectedInfo = null;
    state.opener = row || null;
    $('details-message').textContent = '';
    $('details-title').replaceChildren(`Process ${pid}`);
    facts($('details-body'), []);
    facts($('details-cgroup'), []);
    $('details-cgroup-head').hidden = true;
    hideLists();
    $('details').hidden = false;
    $('details-backdrop').hidden = false;
    state.processChart?.destroy();
    state.processChart = new ProcessChart($('details-chart'));
    for (const r of $('processes').tBodies[0].rows) r.classList.toggle('selected', Number(r.dataset.pid) === pid);
    $('details-close').focus();
    loadDetails(true);
}

function closeDetails() {
    if (state.selected == null) return;
    const pid = state.selected;
    state.selected = null;
    state.selectedInfo = null;
    state.processChart?.destroy();
    state.processChart = null;
    $('details').hidden = true;
    $('details-backdrop').hidden = true;
    if ($('confirm')) $('confirm').hidden = true;
    $('processes').tBodies[0].querySelector(`tr[data-pid="${pid}"]`)?.focus();
}

function confirmSignal(name) {
    const info = state.selectedInfo;
    if (!info) return;
    // The name isolated, so that right-to-left marks in it cannot turn the
    // sentence around.
    $('confirm-text').replaceChildren(`Send ${name} to `, iso(info.name), ` (pid ${info.pid})?`);
    $('confirm-yes').textContent = name === 'KILL' ? 'Kill' : 'Terminate';
    $('confirm').hidden = false;
    $('confirm').dataset.signal = name;
    $('confirm-no').focus();
}

async function postSignal(info, name) {
    return api('/api/signal', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Telvar-Signal-Token': SIGNAL_TOKEN },
        body: JSON.stringify({ pid: info.pid, start_ticks: info.start_ticks, signal: name }),
    });
}

async function refreshMeta() {
    try {
        const m = await pageMeta();
        if (m.signalToken) SIGNAL_TOKEN = m.signalToken;
        if (m.interval) INTERVAL_MS = m.interval;
        return true;
    } catch {
        return false;
    }
}

async function sendSignal() {
    const info = state.selectedInfo;
    const name = $('confirm').dataset.signal;
    $('confirm').hidden = true;
    if (!info) return;
    try {
        try {
            await postSignal(info, name);
        } catch (e) {
            // A restarted server has a new signal token: take it, once.
            if (!(e instanceof ApiError && e.status === 403 && /signal token/.test(e.message))) throw e;
            if (!(await refreshMeta())) throw e;
            try {
                await postSignal(info, name);
            } catch (again) {
                throw new Error(`${again.message}; reload the page`);
            }
        }
        state.sent = `${name} sent to ${info.pid}.`;
        $('details-message').textContent = state.sent;
    } catch (e) {
        $('details-message').textContent = `Not sent: ${e.message}`;
    }
}

function setupDetails() {
    $('details-close').addEventListener('click', closeDetails);
    $('details-backdrop').addEventListener('click', closeDetails);
    document.addEventListener('keydown', (e) => {
        if (e.key !== 'Escape') return;
        if ($('confirm') && !$('confirm').hidden) $('confirm').hidden = true;
        else closeDetails();
    });
    $('terminate').addEventListener('click', () => confirmSignal('TERM'));
    $('kill').addEventListener('click', () => confirmSignal('KILL'));
    $('confirm-no').addEventListener('click', () => { $('confirm').hidden = true; });
    $('confirm-yes').addEventListener('click', sendSignal);
}

// --- the stream and liveness

async function onSnapshot(s) {
    state.snapshot = s;
    state.round += 1;
    // A tab nobody looks at asks for nothing more; the charts catch up
    // through `since` when it shows again.
    if (document.hidden && state.chartContext) return;
    const charts = state.chartContext && (state.range !== '24h' || state.round % 10 === 0);
    // Every answer first, then everything drawn in one go: one style, layout
    // and paint a round.
    const [load, memoryDetail, series, panels] = await Promise.all([
        optional('load', '/api/load'), optional('memory_detail', '/api/memory_detail'),
        charts ? fetchSeries(false) : null, fetchPanels()]);
    state.load = load;
    state.memoryDetail = memoryDetail;
    renderFacts(s, load);
    renderCpu(s.cpu, load);
    renderMemory(s.memory, memoryDetail);
    renderPressure(load);
    if (!state.chartContext) {
        state.chartContext = { snapshot: s, pressure: Boolean(load && load.pressure),
            swap: Boolean(memoryDetail && memoryDetail.swap_total > 0) };
        await setupCharts();
    } else {
        applySeries(series);
    }
    renderPanels(s, panels);
    refreshProcessRound(state.round % 5 === 0);
}

// The list, then the details after it: the list tells whether the process
// is still there. A round that finds the last one still running is skipped,
// so that no details are asked for against an older list.
async function refreshProcessRound(withCgroup) {
    if (state.processRound) return;
    state.processRound = true;
    try {
        await refreshProcesses();
        if (state.selected != null) await loadDetails(withCgroup);
    } finally {
        state.processRound = false;
    }
}

function setLive(mode, text) {
    $('live').dataset.state = mode;
    $('live-text').textContent = text;
}

function showBanner(text) {
    $('banner').textContent = text;
    $('banner').hidden = !text;
}

function onStreamState(mode, error) {
    if (mode === 'live') {
        const wasDown = state.down != null;
        state.down = null;
        setLive('live', 'live');
        showBanner('');
        document.body.classList.remove('stale');
        // A restarted server: a new signal token, and the charts start over
        // from what it kept.
        if (wasDown) {
            refreshMeta();
            if (state.chartContext) setupCharts();
        }
        return;
    }
    if (error instanceof ApiError && error.status === 401) {
        setLive('down', 'no access');
        showBanner('This server needs its access token: open the page as /#token=YOUR_TOKEN.');
        document.body.classList.add('stale');
        return;
    }
    if (state.down == null) state.down = new Date();
    setLive('down', 'reconnecting');
    showBanner(`No answer from the server since ${clockTime(state.down)}: the figures below are from then. Trying again…`);
    document.body.classList.add('stale');
}

let queue = Promise.resolve();

function connect() {
    openStream({
        silenceMs: Math.max(5000, 3 * INTERVAL_MS + 2000),
        onState: onStreamState,
        onEvent: (id, data) => {
            let s;
            try {
                s = JSON.parse(data);
            } catch {
                return;
            }
            document.body.dataset.events = String(Number(document.body.dataset.events || 0) + 1);
            // One round at a time, in order.
            queue = queue.then(() => onSnapshot(s)).catch(() => {});
        },
    });
}

function removeSignalButtons() {
    $('details-actions').remove();
    $('confirm').remove();
}

function start() {
    $('interval').textContent = String(INTERVAL_MS / 1000);
    setupProcessTable();
    watchCards();
    setupRange();
    setupDetails();
    // Without --allow-signals the buttons are not on the page at all. A page
    // opened with the access token asks for the signal token with it.
    if (!SIGNAL_TOKEN) {
        if (hasToken()) refreshMeta().then(() => { if (!SIGNAL_TOKEN) removeSignalButtons(); });
        else removeSignalButtons();
    }
    connect();
}

start();
