// Runs page scripts one after another in one global scope, against a minimal document that has
// the start-up page's status paragraph, and prints what the page then holds.
const vm = require('vm');
const scripts = JSON.parse(require('fs').readFileSync(0, 'utf8'));
const stage = { textContent: '正在启动 Brelnovax FRP…' };
let stageAttached = true;
const body = {
  children: [stage],
  replaceChildren(...nodes) { this.children = nodes; stageAttached = false; },
};
const document = {
  body,
  getElementById: (id) => (id === 'stage-text' && stageAttached ? stage : null),
  createElement: (tag) => ({ tag, style: { cssText: '' }, textContent: '' }),
};
const context = vm.createContext({ document });
const errors = [];
for (const s of scripts) {
  try { vm.runInContext(s, context); } catch (e) { errors.push(String(e)); }
}
process.stdout.write(JSON.stringify({
  errors,
  stage: stage.textContent,
  body: body.children.map((c) => ({ tag: c.tag || 'p', css: c.style ? c.style.cssText : '', text: c.textContent })),
}));
