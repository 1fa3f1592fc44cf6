// Numbers as a person reads them on the dashboard.

const UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB'];

export function bytes(value) {
    if (value == null || !Number.isFinite(value)) return '–';
    let v = Math.abs(value);
    let unit = 0;
    while (v >= 1024 && unit < UNITS.length - 1) {
        v /= 1024;
        unit += 1;
    }
    const digits = unit === 0 || v >= 100 ? 0 : v >= 10 ? 1 : 2;
    return `${(Math.sign(value) * v).toFixed(digits)} ${UNITS[unit]}`;
}

export function rate(value) {
    return value == null ? '–' : `${bytes(value)}/s`;
}

export function percent(value, digits = 1) {
    return value == null || !Number.isFinite(value) ? '–' : `${value.toFixed(digits)} %`;
}

export function duration(seconds) {
    if (seconds == null) return '–';
    const d = Math.floor(seconds / 86400);
    const h = Math.floor((seconds % 86400) / 3600);
    const m = Math.floor((seconds % 3600) / 60);
    if (d > 0) return `${d} d ${h} h ${m} min`;
    if (h > 0) return `${h} h ${m} min`;
    return `${m} min ${Math.floor(seconds % 60)} s`;
}

export function dateTime(epochSeconds) {
    if (epochSeconds == null) return '–';
    const d = new Date(epochSeconds * 1000);
    const pad = (n) => String(n).padStart(2, '0');
    return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ` +
        `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

// CPU time as htop's TIME+ column: minutes:seconds.hundredths below an
// hour, then hours, minutes and seconds, then days and hours.
export function cpuTime(seconds) {
    if (seconds == null || !Number.isFinite(seconds)) return '–';
    const pad = (n) => String(n).padStart(2, '0');
    const hundredths = Math.round(seconds * 100);
    const whole = Math.floor(hundredths / 100);
    if (whole < 3600) return `${Math.floor(whole / 60)}:${pad(whole % 60)}.${pad(hundredths % 100)}`;
    const hours = Math.floor(whole / 3600);
    if (hours < 100) return `${hours}h${pad(Math.floor(whole / 60) % 60)}:${pad(whole % 60)}`;
    return `${Math.floor(hours / 24)}d${pad(hours % 24)}h`;
}

export function clockTime(date) {
    const pad = (n) => String(n).padStart(2, '0');
    return `${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}`;
}
