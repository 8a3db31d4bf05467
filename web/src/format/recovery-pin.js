// A recovery PIN is 4 to 10 ASCII digits and nothing else.
export function isRecoveryPin(text) {
  return typeof text === 'string' && /^[0-9]{4,10}$/.test(text);
}
