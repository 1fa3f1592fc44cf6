// The history charts: uPlot on a canvas each, fed by the server's own
// history (/api/series): 5 minutes or an hour of samples, or a day of
// minute buckets drawn as the mean within its min-max band.
import uPlot from 'uplot';
import 'uplot/dist/uPlot.min.css';
import { patchChildren } from './dom.js';
import { bytes, rate } from './format.js';

function cssVar(name) {
    return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
}

export function hasGpu(s) {
    return Boolean(s && s.gpu && s.gpu.name && s.gpu.name !== 'unknown');
}

export function hasCpuSensor(s) {
    return Boolean(s && s.cpu && s.cpu.temperature_c > 0);
}

// Each chart with the server's series that draw it.
export const CHARTS = [
    { id: 'cpu', title: 'CPU', unit: '%', max: 100, series: [
        { label: 'usage', name: 'cpu', color: '--c1' }] },
    { id: 'cpu-split', title: 'CPU time', unit: '%', max: 100, series: [
        { label: 'user', name: 'cpu-user', color: '--c1' },
        { label: 'system', name: 'cpu-system', color: '--c4' },
        { label: 'iowait', name: 'cpu-iowait', color: '--c6' },
        { label: 'steal', name: 'cpu-steal', color: '--c8' },
        { label: 'irq', name: 'cpu-irq', color: '--c7' }] },
    { id: 'load', title: 'Load', unit: '', series: [
        { label: '1 min', name: 'load-1', color: '--c2' }] },
    { id: 'pressure', title: 'Pressure (some, 10 s)', unit: '%', max: 100, when: (ctx) => ctx.pressure, series: [
        { label: 'cpu', name: 'psi-cpu', color: '--c1' },
        { label: 'memory', name: 'psi-memory', color: '--c2' },
        { label: 'io', name: 'psi-io', color: '--c6' }] },
    { id: 'memory', title: 'Memory', unit: '%', max: 100, series: [
        { label: 'used', name: 'memory', color: '--c2' }] },
    { id: 'swap', title: 'Swap traffic', unit: 'rate', when: (ctx) => ctx.swap, series: [
        { label: 'in', name: 'swap-in', color: '--c3' },
        { label: 'out', name: 'swap-out', color: '--c4' }] },
    { id: 'network', title: 'Network', unit: 'rate', series: [
        { label: 'down', name: 'net-down', color: '--c3' },
        { label: 'up', name: 'net-up', color: '--c4' }] },
    { id: 'disk', title: 'Disk', unit: 'rate', series: [
        { label: 'read', name: 'disk-read', color: '--c5' },
        { label: 'write', name: 'disk-write', color: '--c6' }] },
    { id: 'block', title: 'Block devices', unit: '', series: [
        { label: 'IOPS', name: 'block-iops', color: '--c5' }] },
    { id: 'block-busy', title: 'Busiest disk', unit: '%', max: 100, series: [
        { label: 'busy', name: 'block-busy', color: '--c6' }] },
    { id: 'gpu', title: 'GPU', unit: '%', max: 100, when: (ctx) => hasGpu(ctx.snapshot), series: [
        { label: 'usage', name: 'gpu', color: '--c7' }] },
    { id: 'temperature', title: 'CPU temperature', unit: '°C', when: (ctx) => hasCpuSensor(ctx.snapshot), series: [
        { label: 'temperature', name: 'cpu-temp', color: '--c8' }] },
];

function clock(epoch, withDate) {
    const d = new Date(epoch * 1000);
    const pad = (n) => String(n).padStart(2, '0');
    const time = `${pad(d.getHours())}:${pad(d.getMinutes())}`;
    return withDate ? time : `${time}:${pad(d.getSeconds())}`;
}

export function formatValue(unit, v) {
    if (v == null || !Number.isFinite(v)) return '–';
    if (unit === 'rate') return rate(v);
    if (unit === '') return v.toFixed(2);
    return `${v.toFixed(1)} ${unit}`;
}

export class Chart {
    // range: '5m', '1h' or '24h'.
    constructor(def, container, range) {
        this.def = def;
        this.range = range;
        this.box = document.createElement('figure');
        this.box.className = 'chart';
        this.box.dataset.chart = def.id;
        this.box.dataset.range = range;
        this.legend = document.createElement('figcaption');
        this.box.append(this.legend);
        container.append(this.box);
        this.day = range === '24h';
        // Columns: time, then per series the value (or mean, min, max).
        const per = this.day ? 3 : 1;
        this.data = [[], ...def.series.flatMap(() => Array.from({ length: per }, () => []))];
        this.plot = new uPlot(this.options(), this.data, this.box);
        this.moves = 0;
        this.caption();
    }

    options() {
        const { def } = this;
        const axisColor = cssVar('--muted');
        const gridColor = cssVar('--grid');
        const short = (v) => (Math.abs(v) >= 1e6 ? `${+(v / 1e6).toFixed(1)}M` : Math.abs(v) >= 1e3 ? `${+(v / 1e3).toFixed(1)}k` : `${v}`);
        const ticks = def.unit === 'rate' ? (u, vals) => vals.map((v) => `${bytes(v)}/s`)
            : (u, vals) => vals.map(short);
        const series = [{}];
        const bands = [];
        def.series.forEach((s) => {
            const color = cssVar(s.color);
            series.push({ label: s.label, stroke: color, fill: this.day ? undefined : `${color}22`, width: 1.5,
                points: { show: false }, spanGaps: false });
            if (this.day) {
                const at = series.length;
                series.push({ label: `${s.label} min`, stroke: 'transparent', width: 0, points: { show: false } });
                series.push({ label: `${s.label} max`, stroke: 'transparent', width: 0, points: { show: false } });
                bands.push({ series: [at + 1, at], fill: `${color}33` });
            }
        });
        return {
            width: this.width(),
            height: 140,
            legend: { show: false },
            cursor: { drag: { x: false, y: false } },
            scales: { x: { time: true }, y: def.max ? { range: [0, def.max] } :
                { range: (u, min, max) => [0, Math.max((max || 0) * 1.1, def.unit === '' ? 1 : 1)] } },
            axes: [
                { stroke: axisColor, grid: { stroke: gridColor, width: 1 }, ticks: { stroke: gridColor },
                  values: (u, vals) => vals.map((v) => clock(v, this.range !== '5m')), space: 60 },
                { stroke: axisColor, grid: { stroke: gridColor, width: 1 }, ticks: { stroke: gridColor },
                  values: ticks, size: def.unit === 'rate' ? 84 : 40 },
            ],
            series,
            bands,
        };
    }

    width() {
        return Math.max(200, Math.floor(this.box.getBoundingClientRect().width || 300));
    }

    resize() {
        this.plot.setSize({ width: this.width(), height: 140 });
    }

    destroy() {
        this.plot.destroy();
        this.box.remove();
    }

    // An answer of /api/series: appended (points after the last one kept;
    // a bucket still open is replaced), then cut to the range's span.
    add(answer) {
        const t = answer.t || [];
        if (!t.length) return;
        const columns = (name) => {
            const s = answer.series[name];
            return this.day ? [s.mean, s.min, s.max] : [s];
        };
        const xs = this.data[0];
        // Drop what the answer supersedes (the day's open bucket).
        while (xs.length && xs[xs.length - 1] >= t[0]) this.data.forEach((c) => c.pop());
        xs.push(...t);
        let i = 1;
        for (const s of this.def.series) {
            for (const column of columns(s.name)) this.data[i++].push(...column);
        }
        const from = xs[xs.length - 1] - answer.span;
        let drop = 0;
        while (drop < xs.length && xs[drop] < from) drop += 1;
        if (drop) this.data.forEach((c) => c.splice(0, drop));
        this.plot.setData(this.data);
        this.moves += 1;
        this.box.dataset.moves = String(this.moves);
        this.caption();
    }

    lastTime() {
        const xs = this.data[0];
        return xs.length ? xs[xs.length - 1] : 0;
    }

    caption() {
        const { def } = this;
        const per = this.day ? 3 : 1;
        const last = (i) => {
            const column = this.data[1 + i * per];
            for (let k = column.length - 1; k >= 0; k -= 1) if (column[k] != null) return column[k];
            return null;
        };
        const parts = def.series.map((s, i) => {
            const swatch = document.createElement('span');
            swatch.className = 'swatch';
            swatch.style.background = cssVar(s.color);
            const text = document.createElement('span');
            text.textContent = `${s.label} ${formatValue(def.unit, last(i))}`;
            return [swatch, text];
        });
        const title = document.createElement('strong');
        title.textContent = def.title;
        patchChildren(this.legend, [title, ...parts.flat()]);
        this.box.dataset.points = String(this.data[0].length);
        this.box.dataset.last = JSON.stringify(def.series.map((s, i) => last(i)));
    }
}

// A small live chart of one process while its details are open: CPU % and
// resident memory, each on its own scale.
export class ProcessChart {
    constructor(container) {
        this.data = [[], [], []];
        const muted = cssVar('--muted');
        const grid = cssVar('--grid');
        this.plot = new uPlot({
            width: Math.max(200, Math.floor(container.getBoundingClientRect().width || 380)),
            height: 110,
            legend: { show: false },
            cursor: { show: false },
            scales: { x: { time: true }, pct: { range: (u, min, max) => [0, Math.max(100, max || 0)] },
                mem: { range: (u, min, max) => [0, Math.max((max || 0) * 1.2, 1)] } },
            axes: [
                { stroke: muted, grid: { stroke: grid }, values: (u, vals) => vals.map((v) => clock(v, false)), space: 70 },
                { scale: 'pct', stroke: muted, grid: { stroke: grid }, values: (u, vals) => vals.map((v) => `${v}%`), size: 44 },
                { scale: 'mem', side: 1, stroke: muted, grid: { show: false }, values: (u, vals) => vals.map((v) => bytes(v)), size: 70 },
            ],
            series: [{}, { label: 'CPU', scale: 'pct', stroke: cssVar('--c1'), width: 1.5, points: { show: false } },
                { label: 'memory', scale: 'mem', stroke: cssVar('--c2'), width: 1.5, points: { show: false } }],
        }, this.data, container);
    }

    push(t, cpu, memory) {
        this.data[0].push(t);
        this.data[1].push(cpu);
        this.data[2].push(memory);
        if (this.data[0].length > 120) this.data.forEach((c) => c.shift());
        this.plot.setData(this.data);
    }

    destroy() {
        this.plot.destroy();
    }
}
