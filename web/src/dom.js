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

// Puts nodes in place of parent's children, touching only those that
// differ: a round that changes one figure restyles and lays out one row,
// not the table, and a focused row that stays keeps its focus.
export function patchChildren(parent, nodes) {
    let i = 0;
    for (const node of nodes) {
        const old = parent.children[i];
        if (!old) parent.append(node);
        else if (!old.isEqualNode(node)) old.replaceWith(node);
        i += 1;
    }
    while (parent.children.length > i) parent.lastElementChild.remove();
}

export function replaceRows(tbody, rows) {
    patchChildren(tbody, rows);
}

export function facts(dl, pairs) {
    const nodes = [];
    for (const [term, value, id] of pairs) {
        if (value == null || value === '') continue;
        nodes.push(el('dt', { text: term }), el('dd', { text: String(value), id, dir: 'auto' }));
    }
    patchChildren(dl, nodes);
}

// A name from the machine (a process, a mount point, an interface), isolated
// from the text around it: right-to-left marks inside stay inside.
export function iso(text) {
    return el('bdi', { text: text == null ? '' : String(text) });
}
