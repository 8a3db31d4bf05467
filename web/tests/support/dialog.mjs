// Waiting for a dialog to be ready for typing.

// A dialog moves the focus to its first field 80 ms after it opens. The platform's modal dialog
// has focused its first control (often the close button) before that, so the focus being inside
// the dialog is not enough: typing into a field before the move lands the text in the first
// field. This waits for the move itself (for a dialog without a field, for the focus inside it).
// Under the page clock, the clock is moved on to that point first. The dialog's entrance
// animation never runs in these suites (openPage stops the page's animations), so a dialog is
// in its place from the start.
export async function dialogSettled(page, { clock = false } = {}) {
  if (clock) await page.clock.runFor(100);
  await page.waitForFunction(() => {
    const modal = document.querySelector('.modal');
    if (!modal) return false;
    const first = modal.querySelector('input, select, textarea');
    if (first && first.getClientRects().length > 0) return document.activeElement === first;
    return modal.contains(document.activeElement);
  });
}
