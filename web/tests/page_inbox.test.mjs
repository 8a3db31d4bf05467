// The inbox drawer with the service's messages, and the service's pop-ups, in a real browser
// against the stand-in of the native side.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { friendlyError } from '../src/format/friendly.js';
import { usePageServer, withPage } from './support/browser.mjs';
import { signedIn, signedOut } from './support/status.mjs';
import { shellOptions as mainShellOptions } from './support/shell.mjs';

const shared = usePageServer();
const START = Date.parse('2026-12-16T12:00:00Z');
const THREAD = '3f2a9c1e-7b44-4d0a-9c55-0e8b1f2d3a4c';
const OTHER_THREAD = 'b81d0c2f-0000-4000-8000-000000000000';
// The message poll's first round after the start (15 s plus up to a fifth).
const FIRST_POLL_MS = 18000;

function message(id, overrides = {}) {
  return {
    id,
    thread_id: null,
    title: `Title ${id}`,
    body: `Body of ${id}`,
    severity: 'info',
    sender: 'admin',
    popup: false,
    require_ack: false,
    acked: false,
    read: false,
    created_at: '',
    ...overrides,
  };
}

function shellOptions(status, { standing = {}, ...extra } = {}) {
  const messageCommands = {
    client_mark_message_read: { result: null },
    client_delete_message: { result: null },
    client_acknowledge_message: { result: null },
  };
  return mainShellOptions(status, { standing: { ...messageCommands, ...standing }, ...extra });
}

// The drawer as the user reads it: group headings, and per row the sender, time, badges, title,
// body and buttons.
async function drawerState(page) {
  return page.evaluate(() => {
    const drawer = document.getElementById('drawer');
    const text = (element) => element?.textContent.replace(/\s+/g, ' ').trim() ?? null;
    return {
      open: drawer.classList.contains('open'),
      head: text(drawer.querySelector('.drawer-head h2')),
      error: text(drawer.querySelector('.inbox-error')),
      empty: text(drawer.querySelector('.inbox-empty')),
      groups: [...drawer.querySelectorAll('.message-group')].map((group) => ({
        heading: text(group.querySelector('.message-group-title')),
        rows: [...group.querySelectorAll('.message-row')].map((row) => ({
          sender: text(row.querySelector('.message-sender')),
          time: text(row.querySelector('.message-time')),
          badges: [...row.querySelectorAll('.badge')].map(text),
          title: text(row.querySelector('.message-title')),
          body: text(row.querySelector('.message-body')),
          buttons: [...row.querySelectorAll('button')].map(text),
        })),
      })),
    };
  });
}

async function railItem(page) {
  return page.evaluate(() => {
    const item = document.getElementById('btn-open-messages');
    return { expanded: item.getAttribute('aria-expanded'), active: item.classList.contains('active') };
  });
}

async function openInbox(page, standIn) {
  const polls = (await standIn.calls('client_messages')).length;
  await page.click('#btn-open-messages');
  await page.waitForSelector('#drawer.open');
  await standIn.waitForCalls('client_messages', polls + 1);
}

async function expectToast(page, text) {
  await page.waitForFunction(
    (wanted) => [...document.querySelectorAll('.toast')].some((t) => (t.querySelector('.toast-text') ?? t).textContent === wanted),
    text,
  );
}

describe('inbox drawer', () => {
  test('messages grouped by thread with their rows, badges and the "Mark read" and "Delete" rules', async () => {
    const created = '2026-12-15T09:30:00Z';
    const messages = [
      message('m1', { title: 'Welcome', body: 'Line one\nline two' }),
      message('m2', { thread_id: THREAD, sender: 'user', created_at: created, read: true }),
      message('m3', { thread_id: '', require_ack: true, severity: 'urgent' }),
      message('m4', { thread_id: THREAD, require_ack: true, acked: true, read: true, severity: 'warning' }),
      message('m5', { thread_id: OTHER_THREAD, severity: 'notice', title: '<img src=x onerror="window.__owned=1">' }),
    ];
    const status = signedIn({ messages });
    await withPage(shared, shellOptions(status, { standing: { client_messages: { result: messages } } }), async ({ page, standIn }) => {
      assert.deepEqual(await railItem(page), { expanded: 'false', active: false });
      await openInbox(page, standIn);
      assert.deepEqual(await railItem(page), { expanded: 'true', active: true });
      const localTime = await page.evaluate((iso) => new Date(iso).toLocaleString(), created);
      assert.deepEqual(await drawerState(page), {
        open: true,
        head: 'Inbox',
        error: null,
        empty: null,
        groups: [
          {
            heading: 'General',
            rows: [
              { sender: 'Velmor', time: 'Now', badges: [], title: 'Welcome', body: 'Line one line two', buttons: ['Mark read', 'Delete'] },
              // Acknowledgement required and not given: no Delete.
              { sender: 'Velmor', time: 'Now', badges: ['Ack required', 'urgent'], title: 'Title m3', body: 'Body of m3', buttons: ['Mark read'] },
            ],
          },
          {
            heading: 'Thread 3f2a9c1e',
            rows: [
              { sender: 'You', time: localTime, badges: [], title: 'Title m2', body: 'Body of m2', buttons: ['Delete'] },
              { sender: 'Velmor', time: 'Now', badges: ['Ack required', 'Acknowledged', 'warning'], title: 'Title m4', body: 'Body of m4', buttons: ['Delete'] },
            ],
          },
          {
            heading: 'Thread b81d0c2f',
            rows: [{ sender: 'Velmor', time: 'Now', badges: ['notice'], title: '<img src=x onerror="window.__owned=1">', body: 'Body of m5', buttons: ['Mark read', 'Delete'] }],
          },
        ],
      });
      assert.equal(await page.evaluate(() => window.__owned ?? null), null);
      assert.equal(await page.getAttribute('#btn-drawer-close', 'aria-label'), 'Close inbox');
      // The body keeps its line break.
      assert.equal(await page.evaluate(() => document.querySelector('.message-body').textContent), 'Line one\nline two');
      // The document never scrolls; the drawer does.
      assert.deepEqual(
        await page.evaluate(() => [document.documentElement.scrollHeight <= innerHeight, document.documentElement.scrollWidth <= innerWidth]),
        [true, true],
      );
    });
  });

  test('opening polls at once and focuses the close button; the rail item, the close button and Escape close it', async () => {
    await withPage(shared, shellOptions(signedIn(), { clock: START }), async ({ page, standIn }) => {
      await page.click('#btn-open-messages');
      await page.waitForSelector('#drawer.open');
      await standIn.waitForCalls('client_messages');
      assert.deepEqual(await standIn.argsOf('client_messages'), [{}]);
      assert.equal((await drawerState(page)).empty, 'No messages yet.');
      await page.clock.runFor(119);
      assert.notEqual(await page.evaluate(() => document.activeElement?.id), 'btn-drawer-close');
      await page.clock.runFor(1);
      assert.equal(await page.evaluate(() => document.activeElement?.id), 'btn-drawer-close');

      await page.click('#btn-drawer-close');
      assert.deepEqual(await railItem(page), { expanded: 'false', active: false });
      assert.equal((await drawerState(page)).open, false);
      assert.equal(await page.evaluate(() => document.activeElement?.id), 'btn-open-messages');

      await page.click('#btn-open-messages');
      await page.waitForSelector('#drawer.open');
      await page.click('#btn-open-messages');
      assert.equal((await drawerState(page)).open, false);
      assert.equal(await page.evaluate(() => document.activeElement?.id), 'btn-open-messages');

      await page.click('#btn-open-messages');
      await page.waitForSelector('#drawer.open');
      await page.keyboard.press('Escape');
      assert.deepEqual(await railItem(page), { expanded: 'false', active: false });
      assert.equal((await drawerState(page)).open, false);
    });
  });

  test('Escape closes an open dialog first; a failed poll shows the notice; the gate closes the drawer', async () => {
    await withPage(shared, shellOptions(signedIn()), async ({ page, standIn }) => {
      await openInbox(page, standIn);
      // Reopening polls at once, and that poll offers a pop-up: a dialog over the open drawer.
      await standIn.reply('client_message_popups', { result: [message('p1', { popup: true })] });
      await page.click('#btn-open-messages');
      await page.click('#btn-open-messages');
      await page.waitForSelector('.modal-overlay');
      assert.equal((await drawerState(page)).open, true);
      await page.keyboard.press('Escape');
      await page.waitForSelector('.modal-overlay', { state: 'detached' });
      assert.equal((await drawerState(page)).open, true);

      await standIn.reply('client_messages', { error: 'Velmor is busy and asked this app to wait; it will retry automatically [retry_after: 30]' });
      await page.click('#btn-open-messages');
      await page.click('#btn-open-messages');
      await page.waitForSelector('.inbox-error');
      assert.equal((await drawerState(page)).error, 'Velmor could not check for new messages. It is retrying automatically.');
      assert.equal(await page.locator('.toast').count(), 0);

      await standIn.standing('client_status', { result: signedOut() });
      await standIn.emit('bridge:error', 'pipe closed');
      await page.waitForSelector('.gate');
      await standIn.standing('client_status', { result: signedIn() });
      await standIn.emit('bridge:error', 'pipe closed');
      await page.waitForSelector('.app-shell');
      assert.equal((await drawerState(page)).open, false);
      assert.deepEqual(await railItem(page), { expanded: 'false', active: false });
    });
  });

  test('"Mark read" and "Delete" send the message id, then refresh the status; a failure is a toast', async () => {
    const unread = [message('m1'), message('m2', { read: true })];
    await withPage(shared, shellOptions(signedIn({ messages: unread }), { standing: { client_messages: { result: unread } } }), async ({ page, standIn }) => {
      await openInbox(page, standIn);
      const refreshes = (await standIn.calls('client_status')).length;
      const afterRead = [message('m1', { read: true }), message('m2', { read: true })];
      await standIn.standing('client_status', { result: signedIn({ messages: afterRead }) });
      await page.click('[data-message-read="m1"]');
      await standIn.waitForCalls('client_status', refreshes + 1);
      await page.waitForSelector('[data-message-read="m1"]', { state: 'detached' });
      assert.deepEqual(await standIn.argsOf('client_mark_message_read'), [{ messageId: 'm1' }]);

      await standIn.standing('client_status', { result: signedIn({ messages: [afterRead[1]] }) });
      await page.click('[data-message-delete="m1"]');
      await page.waitForSelector('[data-message-id="m1"]', { state: 'detached' });
      assert.deepEqual(await standIn.argsOf('client_delete_message'), [{ messageId: 'm1' }]);
      assert.deepEqual((await drawerState(page)).groups.map((group) => group.rows.map((row) => row.title)), [['Title m2']]);

      const failure = 'Sign in again.';
      await standIn.standing('client_delete_message', { error: failure });
      const before = (await standIn.calls('client_status')).length;
      await page.click('[data-message-delete="m2"]');
      await expectToast(page, friendlyError(failure));
      assert.equal((await standIn.calls('client_status')).length, before, 'no refresh after a failure');
      assert.equal(await page.isEnabled('[data-message-delete="m2"]'), true);
    });
  });
});

async function popupState(page) {
  return page.evaluate(() => {
    const modal = document.querySelector('.modal-overlay .modal');
    if (!modal) return null;
    return {
      title: modal.querySelector('.modal-title').textContent,
      subtitle: modal.querySelector('.modal-subtitle').textContent,
      closeButton: modal.querySelector('#btn-close-modal') !== null,
      box: modal.querySelector('.message-box').className,
      body: modal.querySelector('.message-box').textContent,
      buttons: [...modal.querySelectorAll('.modal-footer button')].map((b) => `${b.id}:${b.textContent}`),
    };
  });
}

async function firstPopup(page) {
  await page.clock.runFor(FIRST_POLL_MS);
  await page.waitForSelector('.modal-overlay');
}

describe('service pop-ups', () => {
  test('one that needs acknowledgement has no close button, ignores Escape and stays when the acknowledgement fails', async () => {
    const popup = message('ack-1', { popup: true, require_ack: true, severity: 'urgent', title: 'Security notice', body: 'Rotate your PIN.' });
    const options = shellOptions(signedIn(), { clock: START, queued: { client_message_popups: [{ result: [popup] }] } });
    await withPage(shared, options, async ({ page, standIn }) => {
      await firstPopup(page);
      assert.deepEqual(await popupState(page), {
        title: 'Security notice',
        subtitle: 'Message from Velmor',
        closeButton: false,
        box: 'message-box urgent',
        body: 'Rotate your PIN.',
        buttons: ['btn-popup-ack:Acknowledge'],
      });
      await page.keyboard.press('Escape');
      assert.notEqual(await popupState(page), null);

      const failure = 'Server error (503): down';
      await standIn.reply('client_acknowledge_message', { error: failure });
      await page.click('#btn-popup-ack');
      await expectToast(page, `Message was not acknowledged: ${friendlyError(failure)}`);
      assert.notEqual(await popupState(page), null);
      assert.equal(await page.isEnabled('#btn-popup-ack'), true);

      await standIn.reply('client_acknowledge_message', { result: null });
      const polls = (await standIn.calls('client_messages')).length;
      await page.click('#btn-popup-ack');
      await page.waitForSelector('.modal-overlay', { state: 'detached' });
      // Polled again at once, without waiting for the next round.
      await standIn.waitForCalls('client_messages', polls + 1);
      assert.deepEqual(await standIn.argsOf('client_acknowledge_message'), [{ messageId: 'ack-1' }, { messageId: 'ack-1' }]);
    });
  });

  test('any other is acknowledged exactly once however its dialog closes', async () => {
    const closings = [
      { how: 'Escape', close: (page) => page.keyboard.press('Escape') },
      { how: 'Dismiss', close: (page) => page.click('#btn-popup-close') },
      { how: 'close button', close: (page) => page.click('#btn-close-modal') },
    ];
    for (const { how, close } of closings) {
      const popup = message('note-1', { popup: true, severity: 'warning', title: 'Maintenance tonight' });
      const later = message('note-2', { popup: true, title: 'Second note' });
      const options = shellOptions(signedIn(), { clock: START, queued: { client_message_popups: [{ result: [popup, later] }] } });
      await withPage(shared, options, async ({ page, standIn }) => {
        await firstPopup(page);
        assert.deepEqual(await popupState(page), {
          title: 'Maintenance tonight',
          subtitle: 'Message from Velmor',
          closeButton: true,
          box: 'message-box warning',
          body: 'Body of note-1',
          buttons: ['btn-popup-close:Dismiss'],
        }, how);
        assert.deepEqual(await standIn.calls('client_acknowledge_message'), [], how);
        await close(page);
        await page.waitForSelector('.modal-overlay', { state: 'detached' });
        await standIn.waitForCalls('client_acknowledge_message');
        // The next pop-up comes with the next poll; closing it acknowledges it alone.
        await standIn.reply('client_message_popups', { result: [later] });
        await page.clock.runFor(FIRST_POLL_MS);
        await page.waitForSelector('.modal-overlay');
        assert.equal((await popupState(page)).title, 'Second note', how);
        await page.keyboard.press('Escape');
        await standIn.waitForCalls('client_acknowledge_message', 2);
        await page.clock.runFor(FIRST_POLL_MS * 2);
        assert.deepEqual(await standIn.argsOf('client_acknowledge_message'), [{ messageId: 'note-1' }, { messageId: 'note-2' }], how);
      });
    }
  });

  test('nothing is offered while a dialog is open, and a failed acknowledgement on close is a toast', async () => {
    const popup = message('note-1', { popup: true, severity: 'shout' });
    const options = shellOptions(signedIn(), { clock: START, queued: { client_message_popups: [{ result: [popup] }, { result: [popup] }] } });
    await withPage(shared, options, async ({ page, standIn }) => {
      await firstPopup(page);
      // Another severity shows as info.
      assert.equal((await popupState(page)).box, 'message-box info');
      // A second offer while it is open changes nothing.
      await page.clock.runFor(FIRST_POLL_MS);
      await standIn.waitForCalls('client_message_popups', 2);
      assert.equal(await page.locator('.modal-overlay').count(), 1);
      const failure = 'Sign in again to acknowledge messages.';
      await standIn.reply('client_acknowledge_message', { error: failure });
      await page.click('#btn-popup-close');
      await expectToast(page, `Velmor could not acknowledge that message: ${friendlyError(failure)}`);
      assert.deepEqual(await standIn.argsOf('client_acknowledge_message'), [{ messageId: 'note-1' }]);
    });
  });
});
