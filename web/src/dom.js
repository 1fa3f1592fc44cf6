// Small helpers that build elements from data: text only, never markup, so
// a process name or a mount point can never become HTML.

export function el(tag, attrs = {}, ...children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(attrs)) {
        if (value == null || value === false) continue;
        if (key === 'class') node.className = value;
        else if (key === 'text') node.textContent = value;
        else if (key.startsWith('data-') || key.startsWith('aria-') || key === 'title' || key === 'role') {
            node.setAttribute(key, String(value));
        } else node[key] = value;
    }
    for (const child of children) {
        if (child == null) continue;
        node.append(child instanceof Node ? child : document.createTextNode(String(child)));
    }
    return node;
}

export function bar(fraction, label) {
    const f = Math.max(0, Math.min(1, Number.isFinite(fraction) ? fraction : 0));
    const fill = el('span', { class: 'fill' });
    fill.style.width = `${(f * 100).toFixed(1)}%`;
    if (f >= 0.9) fill.classList.add('high');
    else if (f >= 0.75) fill.classList.add('mid');
    return el('span', { class: 'bar', role: 'meter', 'aria-label': label,
        'aria-valuenow': (f * 100).toFixed(1), 'aria-valuemin': 0, 'aria-valuemax': 100 }, fill);
}

export function replaceRows(tbody, rows) {
    const fragment = document.createDocumentFragment();
    for (const row of rows) fragment.append(row);
    tbody.replaceChildren(fragment);
}

export function facts(dl, pairs) {
    const fragment = document.createDocumentFragment();
    for (const [term, value, id] of pairs) {
        if (value == null || value === '') continue;
        fragment.append(el('dt', { text: term }), el('dd', { text: String(value), id, dir: 'auto' }));
    }
    dl.replaceChildren(fragment);
}

// A name from the machine (a process, a mount point, an interface), isolated
// from the text around it: right-to-left marks inside stay inside.
export function iso(text) {
    return el('bdi', { text: text == null ? '' : String(text) });
}
