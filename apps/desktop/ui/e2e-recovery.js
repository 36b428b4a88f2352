// The two-stage recovery-code dialog: stage one takes an encryption phrase and
// has the back end prepare a recovery code, stage two shows the code once and
// checks the copy the user saved. The page keeps nothing of a code: it lives
// in the output element until the dialog is reset, and is never logged.
//
// Every reset increases the generation; an answer that arrives for an older
// generation (the dialog was closed or reopened meanwhile) is dropped.

import { drawText } from './i18n.js';

const MIN_PHRASE_LENGTH = 16;

// `invoke` is the shell's invoke function itself (no repeat on a key
// failure); `recoverKey` unlocks the Master Key, asking the user when needed;
// `showValue(element, text)` shows a back-end text as an element's whole
// content, isolated from the text around it.
export function bindE2eRecovery(invoke, recoverKey, messageOf, showValue) {
  const dialog = document.getElementById('e2e-dialog');
  const form = document.getElementById('e2e-form');
  const submit = form.querySelector('[type="submit"]');
  const errorLine = document.getElementById('e2e-error');
  const codeOutput = document.getElementById('e2e-code');
  const phraseStage = document.getElementById('e2e-phrase-stage');
  const codeStage = document.getElementById('e2e-code-stage');
  let prepared = false;
  let generation = 0;

  const reset = () => {
    generation += 1;
    form.reset();
    codeOutput.textContent = '';
    codeStage.hidden = true;
    phraseStage.hidden = false;
    prepared = false;
    errorLine.textContent = '';
    drawText(submit, 'Подготовить код');
    submit.disabled = false;
  };

  const prepare = async (current) => {
    const passphrase = form.elements.passphrase.value;
    if (passphrase !== form.elements.repeat.value) {
      drawText(errorLine, 'Фразы не совпадают');
      return false;
    }
    if (passphrase.length < MIN_PHRASE_LENGTH) {
      drawText(errorLine, 'Используйте не менее 16 символов');
      return false;
    }
    dialog.close();
    let unlocked = true;
    try {
      await recoverKey();
    } catch (error) {
      unlocked = false;
      if (current === generation) showValue(errorLine, messageOf(error));
    }
    if (current !== generation) return false;
    dialog.showModal();
    if (!unlocked) return false;
    const answer = await invoke('prepare_e2e_recovery', { passphrase });
    if (current !== generation) return false;
    form.reset();
    codeOutput.textContent = String(answer?.recovery_code ?? '');
    phraseStage.hidden = true;
    codeStage.hidden = false;
    drawText(submit, 'Проверить сохранённый код');
    prepared = true;
    return false;
  };

  const verify = async (current) => {
    await invoke('verify_e2e_recovery', { recoveryCode: form.elements.recovery.value });
    if (current !== generation) return false;
    reset();
    drawText(errorLine, 'Код проверен. Серверное восстановление пока включено; ваши файлы не изменены.');
    submit.disabled = true;
    return true;
  };

  document.getElementById('prepare-e2e').addEventListener('click', () => {
    reset();
    dialog.showModal();
  });
  document.getElementById('cancel-e2e').addEventListener('click', () => {
    reset();
    dialog.close();
  });
  dialog.addEventListener('cancel', reset);

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    submit.disabled = true;
    errorLine.textContent = '';
    const current = generation;
    let verified = false;
    try {
      verified = prepared ? await verify(current) : await prepare(current);
    } catch (error) {
      if (current === generation) showValue(errorLine, messageOf(error));
    }
    if (current === generation && !verified) submit.disabled = false;
  });
}
