// The telvar dashboard: reads the server's API and its stream of snapshots,
// from its own origin only.
import './app.css';
import { Chart, CHARTS, hasGpu } from './charts.js';
import { bar, el, facts, replaceRows } from './dom.js';
import { bytes, dateTime, duration, percent, rate } from './format.js';

const meta = (name) => document.querySelector(`meta[name="${name}"]`)?.content ?? '';
const INTERVAL_MS = Number(meta('telvar-interval')) || 1000;
const SIGNAL_TOKEN = meta('telvar-signal-token');
const ROUTES = new Set(meta('telvar-routes').split(',').filter(Boolean));
const MAX_ROWS = 500;

const $ = (id) => document.getElementById(id);

const state = {
    snapshot: null,
    processes: [],
    tree: [],
    view: 'list',
    sortKey: 'cpu_percent',
    sortDesc: true,
    filter: '',
    charts: [],
    selected: null,  // pid of the process in the details panel
    selectedInfo: null,
    sent: null,  // what the last signal sent to the selected process said
    busy: false,
};

// A request that hangs must not hold the table's refresh back for good.
const REQUEST_TIMEOUT_MS = 10000;

async function api(path, options = {}) {
    const response = await fetch(path, { credentials: 'same-origin',
        signal: AbortSignal.timeout(REQUEST_TIMEOUT_MS), ...options });
    const body = await response.json().catch(() => ({}));
    if (!response.ok) throw new Error(body.error || `${response.status}`);
    return body;
}

// --- system facts, CPU, memory

function renderFacts(s) {
    const sys = s.system;
    const pairs = [
        ['Host', sys.hostname],
        ['OS', sys.os],
        ['Kernel', sys.kernel],
        ['Architecture', sys.cpu_arch],
        ['Up', duration(sys.uptime_seconds)],
        ['Booted', sys.boot_time.replace('T', ' ').replace('Z', ' UTC')],
        ['CPU', `${s.cpu.name} · ${s.cpu.cores} cores, ${s.cpu.threads} threads`],
        ['Memory', bytes(s.memory.total)],
    ];
    if (hasGpu(s)) pairs.push(['GPU', `${s.gpu.name} (${s.gpu.driver})`]);
    if (s.battery && s.battery.present) pairs.push(['Battery', `${s.battery.percent} % · ${s.battery.status}`]);
    facts($('facts'), pairs);
    $('host').textContent = sys.hostname;
    document.title = `${sys.hostname} · telvar`;
}

function renderCpu(cpu) {
    $('cpu-total').textContent = percent(cpu.total_usage);
    const freq = cpu.frequency_mhz > 0 ? ` · ${(cpu.frequency_mhz / 1000).toFixed(2)} GHz` : '';
    const temp = cpu.temperature_c > 0 ? ` · ${cpu.temperature_c.toFixed(1)} °C` : '';
    $('cpu-model').textContent = `${cpu.name}${freq}${temp}`;
    const box = $('cpu-bars');
    const cores = cpu.per_core || [];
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

function memoryRow(label, used, total, extra) {
    if (!total) return el('div', { class: 'meter-row' }, el('span', { class: 'meter-label', text: label }),
        el('span', { class: 'muted', text: 'none' }));
    return el('div', { class: 'meter-row' },
        el('span', { class: 'meter-label', text: label }),
        bar(used / total, `${label} used`),
        el('span', { class: 'meter-value', text: `${bytes(used)} of ${bytes(total)}${extra || ''}` }));
}

function renderMemory(m) {
    $('memory').replaceChildren(
        memoryRow('Memory', m.used, m.total, ` · ${percent((100 * m.used) / m.total)}`),
        el('div', { class: 'meter-sub muted', text: `available ${bytes(m.available)} · cached ${bytes(m.cached)}` }),
        memoryRow('Swap', m.swap_used, m.swap_total));
}

// --- file systems and interfaces

// Rows in one shape, from the detailed queries when the server has them,
// else from the snapshot's disks and network.
const fromDisk = (d) => ({ mount: d.mount, device: d.name, fs: d.fs, total: d.total, used: d.used });
const fromNet = (n) => ({ name: n.name, address: n.ip, down: n.down_bytes_sec, up: n.up_bytes_sec,
    received: n.total_recv, sent: n.total_sent });
const fromInterface = (n) => {
    const a = (n.ipv4 && n.ipv4[0]) || (n.ipv6 && n.ipv6[0]);
    return { name: n.name, address: a ? `${a.address}/${a.prefix}` : '–', down: n.rx_bytes_sec,
        up: n.tx_bytes_sec, received: n.rx_bytes_total, sent: n.tx_bytes_total };
};

function renderFilesystems(list) {
    replaceRows($('filesystems').tBodies[0], list.map((d) => el('tr', {},
        el('td', { text: d.mount, class: 'mono clip', title: d.mount }),
        el('td', { text: d.device, class: 'mono clip', title: d.device }),
        el('td', { text: d.fs }),
        el('td', { class: 'num', text: bytes(d.total) }),
        el('td', { class: 'used' }, bar(d.total ? d.used / d.total : 0, `${d.mount} used`),
            el('span', { class: 'meter-value', text: `${bytes(d.used)} · ${percent(d.total ? (100 * d.used) / d.total : 0, 0)}` })))));
}

function renderInterfaces(list) {
    replaceRows($('interfaces').tBodies[0], list.map((n) => el('tr', {},
        el('td', { text: n.name, class: 'mono' }),
        el('td', { text: n.address, class: 'mono' }),
        el('td', { class: 'num', text: rate(n.down) }),
        el('td', { class: 'num', text: rate(n.up) }),
        el('td', { class: 'num', text: bytes(n.received) }),
        el('td', { class: 'num', text: bytes(n.sent) }))));
}

async function refreshStorageAndNetwork(s) {
    const [filesystems, interfaces] = await Promise.all([
        ROUTES.has('filesystems') ? api('/api/filesystems').catch(() => null) : null,
        ROUTES.has('interfaces') ? api('/api/interfaces').catch(() => null) : null,
    ]);
    renderFilesystems(filesystems ?? s.disks.map(fromDisk));
    renderInterfaces(interfaces ? interfaces.map(fromInterface) : s.network.map(fromNet));
}

// --- charts

async function setupCharts(snapshot) {
    const box = $('charts');
    const defs = CHARTS.filter((c) => !c.when || c.when(snapshot));
    const histories = await Promise.all(defs.map((c) => Promise.all(c.series.map((s) =>
        api(`/api/history?metric=${s.metric}&count=300`).catch(() => [])))));
    state.charts = defs.map((def, i) => new Chart(def, box, histories[i], INTERVAL_MS / 1000));
    new ResizeObserver(() => state.charts.forEach((c) => c.resize())).observe(box);
}

// --- processes

function matches(p, text) {
    if (!text) return true;
    const t = text.toLowerCase();
    return String(p.pid) === t || p.name.toLowerCase().includes(t) ||
        p.command.toLowerCase().includes(t) || p.user.toLowerCase().includes(t);
}

function compare(a, b) {
    const k = state.sortKey;
    const x = a[k];
    const y = b[k];
    const order = typeof x === 'string' ? x.localeCompare(y) : x - y;
    return (state.sortDesc ? -order : order) || a.pid - b.pid;
}

function processRow(p, depth) {
    const row = el('tr', { 'data-pid': p.pid, tabIndex: 0, class: p.pid === state.selected ? 'selected' : '' },
        el('td', { class: 'num mono', text: p.pid }),
        el('td', { class: 'name' }, depth > 0 ? el('span', { class: 'indent', text: '└ ' }) : null, p.name),
        el('td', { text: p.user }),
        el('td', { class: 'num', text: p.cpu_percent.toFixed(1) }),
        el('td', { class: 'num', text: bytes(p.memory_bytes), 'data-bytes': p.memory_bytes }),
        el('td', { class: 'num', text: p.threads }),
        el('td', { text: p.status }),
        el('td', { class: 'cmd mono', text: p.command, title: p.command }));
    if (depth > 0) row.querySelector('.indent').style.paddingLeft = `${(depth - 1) * 14}px`;
    return row;
}

// The tree flattened in display order; with a filter, the matching
// processes and the parents that lead to them.
function flattenTree(nodes, depth, out) {
    let any = false;
    for (const node of [...nodes].sort(compare)) {
        const rows = [];
        const below = flattenTree(node.children || [], depth + 1, rows);
        if (below || matches(node, state.filter)) {
            out.push([node, depth], ...rows);
            any = true;
        }
    }
    return any;
}

function renderProcesses() {
    let rows;
    if (state.view === 'tree') {
        const flat = [];
        flattenTree(state.tree, 0, flat);
        rows = flat;
    } else {
        rows = state.processes.filter((p) => matches(p, state.filter)).sort(compare).map((p) => [p, 0]);
    }
    const shown = rows.slice(0, MAX_ROWS);
    replaceRows($('processes').tBodies[0], shown.map(([p, depth]) => processRow(p, depth)));
    const total = state.view === 'tree' ? rows.length : state.processes.length;
    $('proc-count').textContent = rows.length > MAX_ROWS ? `${MAX_ROWS} of ${rows.length}`
        : state.filter ? `${rows.length} of ${total}` : `${total}`;
    for (const th of $('processes').tHead.rows[0].cells) {
        th.setAttribute('aria-sort', th.dataset.key === state.sortKey ? (state.sortDesc ? 'descending' : 'ascending') : 'none');
    }
}

async function refreshProcesses() {
    if (state.busy) return;
    state.busy = true;
    const view = state.view;
    try {
        if (view === 'tree') state.tree = await api('/api/process_tree?limit=0');
        else state.processes = await api('/api/processes?limit=0');
        if (view !== state.view) return;
        renderProcesses();
        // Tells (a test, a person with the inspector) which data is shown.
        $('processes').dataset.view = view;
    } catch (e) {
        $('proc-count').textContent = `(${e.message})`;
    } finally {
        state.busy = false;
    }
}

function setupProcessTable() {
    for (const th of $('processes').tHead.rows[0].cells) {
        th.tabIndex = 0;
        const sortBy = () => {
            const key = th.dataset.key;
            if (state.sortKey === key) state.sortDesc = !state.sortDesc;
            else {
                state.sortKey = key;
                state.sortDesc = !['pid', 'name', 'user', 'status', 'command'].includes(key);
            }
            renderProcesses();
        };
        th.addEventListener('click', sortBy);
        th.addEventListener('keydown', (e) => { if (e.key === 'Enter') sortBy(); });
    }
    $('filter').addEventListener('input', (e) => {
        state.filter = e.target.value.trim();
        renderProcesses();
    });
    const setView = (view) => {
        state.view = view;
        state.busy = false;
        $('view-list').setAttribute('aria-pressed', String(view === 'list'));
        $('view-tree').setAttribute('aria-pressed', String(view === 'tree'));
        refreshProcesses();
    };
    $('view-list').addEventListener('click', () => setView('list'));
    $('view-tree').addEventListener('click', () => setView('tree'));
    const open = (e) => {
        const row = e.target.closest('tr[data-pid]');
        if (row) openDetails(Number(row.dataset.pid));
    };
    $('processes').tBodies[0].addEventListener('click', open);
    $('processes').tBodies[0].addEventListener('keydown', (e) => { if (e.key === 'Enter') open(e); });
}

// --- details and signals

function listed(pid) {
    const find = (nodes) => {
        for (const n of nodes) {
            if (n.pid === pid) return n;
            const below = find(n.children || []);
            if (below) return below;
        }
        return null;
    };
    return state.processes.find((p) => p.pid === pid) || find(state.tree);
}

function detailPairs(d) {
    const mem = d.memory || {};
    const cmd = Array.isArray(d.cmdline) ? d.cmdline.join(' ') : d.command;
    return [
        ['PID', d.pid],
        ['Parent', d.ppid],
        ['User', d.user],
        ['Status', d.status],
        ['Started', d.start_time != null ? dateTime(d.start_time) : null, 'details-start'],
        ['CPU', d.cpu_percent != null ? percent(d.cpu_percent) : null],
        ['Resident', bytes(mem.rss ?? d.memory_bytes)],
        ['Virtual', mem.vms != null ? bytes(mem.vms) : null],
        ['Threads', d.threads],
        ['Open files', d.fds],
        ['Executable', d.exe],
        ['Directory', d.cwd],
        ['cgroup', d.cgroup],
        ['Command', cmd],
    ];
}

async function loadDetails() {
    const pid = state.selected;
    if (pid == null) return;
    let info = null;
    let message = '';
    if (ROUTES.has('process')) {
        try {
            info = await api(`/api/process?pid=${pid}`);
        } catch (e) {
            message = e.message;
        }
    } else {
        info = listed(pid);
    }
    if (state.selected !== pid) return;
    state.selectedInfo = info;
    $('details-title').textContent = info ? `${info.name} (${pid})` : `Process ${pid}`;
    if (info) facts($('details-body'), detailPairs(info));
    else facts($('details-body'), [['PID', pid], ['State', 'ended']]);
    const canSignal = Boolean(SIGNAL_TOKEN) && info != null && info.start_ticks != null;
    $('details-actions').hidden = !canSignal;
    // A refresh after a signal (the process may have ended by then) keeps
    // saying what was sent.
    if (message) $('details-message').textContent = state.sent ? `${state.sent} ${message}` : message;
}

function openDetails(pid) {
    state.selected = pid;
    state.sent = null;
    $('details-message').textContent = '';
    $('details').hidden = false;
    $('details-backdrop').hidden = false;
    for (const row of $('processes').tBodies[0].rows) row.classList.toggle('selected', Number(row.dataset.pid) === pid);
    loadDetails();
}

function closeDetails() {
    state.selected = null;
    state.selectedInfo = null;
    $('details').hidden = true;
    $('details-backdrop').hidden = true;
    $('confirm').hidden = true;
}

function confirmSignal(name) {
    const info = state.selectedInfo;
    if (!info) return;
    $('confirm-text').textContent = `Send ${name} to ${info.name} (pid ${info.pid})?`;
    $('confirm-yes').textContent = name === 'KILL' ? 'Kill' : 'Terminate';
    $('confirm').hidden = false;
    $('confirm').dataset.signal = name;
    $('confirm-no').focus();
}

async function sendSignal() {
    const info = state.selectedInfo;
    const name = $('confirm').dataset.signal;
    $('confirm').hidden = true;
    if (!info) return;
    try {
        await api('/api/signal', {
            method: 'POST',
            headers: { 'Content-Type': 'application/json', 'X-Telvar-Signal-Token': SIGNAL_TOKEN },
            body: JSON.stringify({ pid: info.pid, start_ticks: info.start_ticks, signal: name }),
        });
        state.sent = `${name} sent to ${info.pid}.`;
        $('details-message').textContent = state.sent;
    } catch (e) {
        $('details-message').textContent = `Not sent: ${e.message}`;
    }
}

function setupDetails() {
    $('details-close').addEventListener('click', closeDetails);
    $('details-backdrop').addEventListener('click', closeDetails);
    document.addEventListener('keydown', (e) => { if (e.key === 'Escape') closeDetails(); });
    if (!SIGNAL_TOKEN) {
        // Without --allow-signals the buttons are not on the page at all.
        $('details-actions').remove();
        $('confirm').remove();
        return;
    }
    $('terminate').addEventListener('click', () => confirmSignal('TERM'));
    $('kill').addEventListener('click', () => confirmSignal('KILL'));
    $('confirm-no').addEventListener('click', () => { $('confirm').hidden = true; });
    $('confirm-yes').addEventListener('click', sendSignal);
}

// --- the stream

function onSnapshot(s, first) {
    state.snapshot = s;
    renderFacts(s);
    renderCpu(s.cpu);
    renderMemory(s.memory);
    refreshStorageAndNetwork(s);
    if (!first) state.charts.forEach((c) => c.push(s));
    refreshProcesses();
    if (state.selected != null) loadDetails();
}

function setLive(mode, text) {
    $('live').dataset.state = mode;
    $('live-text').textContent = text;
}

function connect() {
    const source = new EventSource('/api/stream');
    let chartsReady = null;
    source.onopen = () => setLive('live', 'live');
    source.onerror = () => setLive('down', 'reconnecting');
    source.onmessage = async (event) => {
        const s = JSON.parse(event.data);
        document.body.dataset.events = String(Number(document.body.dataset.events || 0) + 1);
        if (!chartsReady) {
            chartsReady = setupCharts(s);
            onSnapshot(s, true);
            await chartsReady;
            return;
        }
        await chartsReady;
        onSnapshot(s, false);
    };
}

function start() {
    $('interval').textContent = String(INTERVAL_MS / 1000);
    setupProcessTable();
    setupDetails();
    connect();
}

start();
