// The history charts: uPlot on a canvas each, seeded from the server's
// rings and moved by one point per stream event.
import uPlot from 'uplot';
import 'uplot/dist/uPlot.min.css';
import { bytes, rate } from './format.js';

const WINDOW = 300;  // the rings' length

function cssVar(name) {
    return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
}

// Each chart: the history metrics that seed it and how a snapshot gives its
// next point.
export const CHARTS = [
    { id: 'cpu', title: 'CPU', unit: '%', max: 100, series: [
        { label: 'usage', metric: 'cpu', color: '--c1', pick: (s) => s.cpu.total_usage }] },
    { id: 'memory', title: 'Memory', unit: '%', max: 100, series: [
        { label: 'used', metric: 'memory', color: '--c2',
          pick: (s) => (s.memory.total ? (100 * s.memory.used) / s.memory.total : 0) }] },
    { id: 'network', title: 'Network', unit: 'rate', series: [
        { label: 'down', metric: 'net-down', color: '--c3', pick: (s) => sum(s.network, 'down_bytes_sec') },
        { label: 'up', metric: 'net-up', color: '--c4', pick: (s) => sum(s.network, 'up_bytes_sec') }] },
    { id: 'disk', title: 'Disk', unit: 'rate', series: [
        { label: 'read', metric: 'disk-read', color: '--c5', pick: (s) => sum(s.disks, 'read_bytes_sec') },
        { label: 'write', metric: 'disk-write', color: '--c6', pick: (s) => sum(s.disks, 'write_bytes_sec') }] },
    { id: 'gpu', title: 'GPU', unit: '%', max: 100, when: (s) => hasGpu(s), series: [
        { label: 'usage', metric: 'gpu', color: '--c7', pick: (s) => s.gpu.usage_percent }] },
    { id: 'temperature', title: 'CPU temperature', unit: '°C', when: (s) => s.cpu.temperature_c > 0, series: [
        { label: 'temperature', metric: 'cpu-temp', color: '--c8', pick: (s) => s.cpu.temperature_c }] },
];

export function hasGpu(s) {
    return s.gpu && s.gpu.name && s.gpu.name !== 'unknown';
}

// A tick of the time axis: the time of day, hours to seconds.
function clock(epoch) {
    const d = new Date(epoch * 1000);
    const pad = (n) => String(n).padStart(2, '0');
    return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

function sum(list, key) {
    return (list || []).reduce((total, item) => total + (item[key] || 0), 0);
}

function formatValue(unit, v) {
    if (v == null) return '–';
    if (unit === 'rate') return rate(v);
    return `${v.toFixed(unit === '%' ? 1 : 1)} ${unit}`;
}

export class Chart {
    constructor(def, container, history, intervalSec) {
        this.def = def;
        this.box = document.createElement('figure');
        this.box.className = 'chart';
        this.box.dataset.chart = def.id;
        this.legend = document.createElement('figcaption');
        this.box.append(this.legend);
        container.append(this.box);
        const n = Math.max(0, ...history.map((h) => h.length));
        const now = Date.now() / 1000;
        const xs = Array.from({ length: n }, (_, i) => now - (n - 1 - i) * intervalSec);
        // A shorter series (a ring that started later) is padded in front.
        const ys = history.map((h) => [...Array(n - h.length).fill(null), ...h]);
        this.data = [xs, ...ys];
        this.moves = 0;
        this.plot = new uPlot(this.options(), this.data, this.box);
        this.caption();
    }

    options() {
        const { def } = this;
        const axisColor = cssVar('--muted');
        const gridColor = cssVar('--grid');
        const ticks = def.unit === 'rate' ? (u, vals) => vals.map((v) => `${bytes(v)}/s`)
            : (u, vals) => vals.map((v) => `${v}`);
        return {
            width: this.width(),
            height: 150,
            legend: { show: false },
            cursor: { drag: { x: false, y: false } },
            scales: { x: { time: true }, y: def.max ? { range: [0, def.max] } :
                { range: (u, min, max) => [0, Math.max(max * 1.1, 1)] } },
            axes: [
                { stroke: axisColor, grid: { stroke: gridColor, width: 1 }, ticks: { stroke: gridColor },
                  values: (u, vals) => vals.map(clock), space: 60 },
                { stroke: axisColor, grid: { stroke: gridColor, width: 1 }, ticks: { stroke: gridColor },
                  values: ticks, size: def.unit === 'rate' ? 84 : 40 },
            ],
            series: [{}, ...def.series.map((s) => ({
                label: s.label,
                stroke: cssVar(s.color),
                fill: cssVar(s.color) + '22',
                width: 1.5,
                points: { show: false },
            }))],
        };
    }

    width() {
        return Math.max(200, Math.floor(this.box.getBoundingClientRect().width || 300));
    }

    resize() {
        this.plot.setSize({ width: this.width(), height: 150 });
    }

    push(snapshot) {
        const t = Date.now() / 1000;
        this.data[0].push(t);
        this.def.series.forEach((s, i) => this.data[i + 1].push(s.pick(snapshot)));
        if (this.data[0].length > WINDOW) this.data.forEach((column) => column.shift());
        this.plot.setData(this.data);
        this.moves += 1;
        this.box.dataset.moves = String(this.moves);
        this.box.dataset.lastX = String(t);
        this.caption();
    }

    caption() {
        const { def } = this;
        const last = (i) => {
            const column = this.data[i + 1];
            return column.length ? column[column.length - 1] : null;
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
        this.legend.replaceChildren(title, ...parts.flat());
        this.box.dataset.points = String(this.data[0].length);
    }
}
