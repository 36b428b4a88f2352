// The subfolder tree that opens under a folder row, through which a subfolder
// gets a mode of its own. Levels are loaded on demand; a subfolder that
// already has its own job shows that job's mode and opens the child job's own
// tree. A shared folder's tree offers no controls at any level.

import { labelMode, tr, uiError } from './i18n.js';

const SUBFOLDER_MODES = [
  ['inherit', 'Наследовать'],
  ['archive', 'Архив'],
  ['sync_versions', 'Синхронизация + версии'],
];

function element(tag, className, content) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (content !== undefined) node.textContent = content;
  return node;
}

function setExpanded(button, expanded) {
  button.textContent = expanded ? '▾' : '▸';
  button.setAttribute('aria-expanded', String(expanded));
}

function buildPanel(jobId, escapeHtml) {
  const panel = element('div', 'subfolder-panel');
  panel.dataset.panelFor = jobId;
  panel.innerHTML =
    `<p class="tree-note" role="status">${escapeHtml(`${tr('Размер из индекса')} · ${tr('Индекс обновится после проверки.')}`)}</p>` +
    `<details class="tree-rules"><summary>${escapeHtml(tr('Правила подпапок'))}</summary>` +
    `<p>${escapeHtml(tr('Отдельный режим подпапки создаёт отдельную серверную папку.'))}</p>` +
    `<p>${escapeHtml(tr('Общий доступ родительской папки не переносится. Новую серверную папку нужно предоставить участникам отдельно.'))}</p>` +
    `</details><div class="tree-level"></div>`;
  return panel;
}

function modeControls(context, panel, jobId, entry) {
  const select = element('select', 'tree-mode');
  select.setAttribute('aria-label', tr('Тип синхронизации'));
  for (const [value, label] of SUBFOLDER_MODES) select.append(new Option(tr(label), value));
  const apply = element('button', 'small tree-apply', tr('Применить'));
  apply.type = 'button';
  apply.disabled = true;
  select.addEventListener('change', () => {
    apply.disabled = select.value === 'inherit';
    if (!apply.disabled) panel.querySelector('.tree-rules').open = true;
  });
  apply.addEventListener('click', async () => {
    const note = panel.querySelector('.tree-note');
    if (context.running()) {
      note.textContent = tr('Сначала остановите передачу.');
      return;
    }
    apply.disabled = true;
    select.disabled = true;
    note.textContent = tr('Подключаем подпапку…');
    try {
      await context.invoke('set_subfolder_mode', { jobId, relativePath: entry.relative_path, mode: select.value });
    } catch (error) {
      note.textContent = context.isolate(uiError(error));
      apply.disabled = false;
      select.disabled = false;
      return;
    }
    panel.remove();
    await context.onSaved();
  });
  return [select, apply];
}

async function loadLevel(context, panel, container, jobId, relativePath) {
  container.textContent = tr('Загрузка серверных папок…');
  let entries;
  try {
    entries = await context.invoke('folder_children', { jobId, relativePath });
  } catch (error) {
    container.textContent = context.isolate(uiError(error));
    return;
  }
  container.replaceChildren();
  const list = Array.isArray(entries) ? entries : [];
  if (list.length === 0) {
    container.textContent = tr('Нет папок для отображения');
    return;
  }
  const levelJob = context.jobs().find((job) => job.id === jobId);
  const shared = String(levelJob?.remote_root_id ?? '').startsWith('shared-');
  for (const entry of list) {
    const line = element('div', 'tree-line');
    const expand = element('button', 'tree-expand', '▸');
    expand.type = 'button';
    expand.setAttribute('aria-expanded', 'false');
    const name = element('span', 'tree-name', context.isolate(String(entry.name ?? '')));
    name.title = context.isolatePath(String(entry.relative_path ?? ''));
    const size = element('small', 'tree-size', entry.bytes === null || entry.bytes === undefined ? tr('Ещё не проверено') : context.formatBytes(entry.bytes));
    line.append(expand, name, size);
    const childJob = entry.child_job_id ? context.jobs().find((job) => job.id === entry.child_job_id) : undefined;
    if (childJob) line.append(element('span', 'badge', context.isolate(labelMode(childJob.mode))));
    else if (!shared) line.append(...modeControls(context, panel, jobId, entry));
    const children = element('div', 'tree-children');
    expand.addEventListener('click', () => {
      if (expand.getAttribute('aria-expanded') === 'true') {
        children.replaceChildren();
        setExpanded(expand, false);
        return;
      }
      setExpanded(expand, true);
      if (entry.child_job_id) loadLevel(context, panel, children, entry.child_job_id, '');
      else loadLevel(context, panel, children, jobId, entry.relative_path);
    });
    const item = element('div', 'tree-entry');
    item.append(line, children);
    container.append(item);
  }
}

function toggleTree(context, button) {
  const row = button.closest('[data-job-id]');
  const jobId = row.dataset.jobId;
  const next = row.nextElementSibling;
  if (next?.classList.contains('subfolder-panel') && next.dataset.panelFor === jobId) {
    next.remove();
    setExpanded(button, false);
    return;
  }
  const panel = buildPanel(jobId, context.escapeHtml);
  row.after(panel);
  setExpanded(button, true);
  loadLevel(context, panel, panel.querySelector('.tree-level'), jobId, '');
}

// Gives every folder row's "▸" button its handler; called after each redraw
// of the table. `invoke` is the page's command wrapper, `jobs` returns the
// current job list, `running` tells whether the queue runs, `onSaved` runs
// after a subfolder got its mode (the panel is already gone by then);
// `isolate` gives a name or back-end text its bidirectional isolation,
// `isolatePath` a path, each component on its own.
export function bindFolderTrees(invoke, jobs, running, formatBytes, onSaved, escapeHtml, isolate, isolatePath) {
  const context = { invoke, jobs, running, formatBytes, onSaved, escapeHtml, isolate, isolatePath };
  for (const button of document.querySelectorAll('.job-row .tree-toggle')) {
    button.onclick = () => toggleTree(context, button);
  }
}
