import { describe, expect, it } from 'vitest';
import { errorText, failureText, plainReason } from './commands';

describe('errorText', () => {
  it.each([
    ['TradeManager not available for current provider', 'TradeManager not available for current provider'],
    [new Error('boom'), 'boom'],
    [{ message: 'm' }, 'm'],
    [{ InvalidConfig: "backtest_id 'a_b' must not contain '_'" }, "InvalidConfig: backtest_id 'a_b' must not contain '_'"],
    [{ a: 1, b: 2 }, '{"a":1,"b":2}'],
  ])('shows %j as %j', (e, text) => expect(errorText(e)).toBe(text));
});

// What a trader must never read in a message.
const internal = /\b[a-z]+(?:_[a-z0-9]+)+\b|[{}[\]"`]|os error|Command /;

describe('failure texts', () => {
  it.each([
    // [back end or venue text, command, what the trader reads]
    ['Connection refused (os error 111)', 'connect_provider',
      'Could not connect: nothing answered at that address. Check the address and that the broker is running, then try again.'],
    ['failed to connect: Connection refused', 'connect_provider',
      'Could not connect: nothing answered at that address. Check the address and that the broker is running, then try again.'],
    ['TCP credentials required', 'connect_provider', 'Could not connect: fill in the account number and password, then try again.'],
    ['"Invalid credentials"', 'connect_provider',
      'Could not connect: the login was refused. Check the account number and password (or the key), then try again.'],
    ['Invalid credentials', 'community_login',
      'Could not sign in: the sign-in was refused. Check the e-mail or user name and the password, then try again.'],
    ['invalid args `identifier` for command `community_login`: command community_login missing required key identifier',
      'community_login', 'Could not sign in: the identifier is missing. Fill it in and try again.'],
    ['invalid args `accountNumber` for command `connect_provider`: invalid type: string "x", expected u64',
      'connect_provider', 'Could not connect: the account number is not valid. Check it and try again.'],
    ['Command ai_chat_stream is not available in this build', 'ai_chat_stream',
      'Could not send the message: this is not available in this build of the program.'],
    ['Command community_login failed: Connection timeout', 'community_login',
      'Could not sign in: the other side did not answer in time. Check your network connection and try again.'],
    ['{"code":-2014,"msg":"API-key format invalid."}', 'connect_provider', 'Could not connect: API-key format invalid.'],
    // A venue's name keeps its capital.
    ['Binance refused the API key: Signature for this request is not valid. (code -1022)', 'connect_provider',
      'Could not connect: Binance refused the API key: Signature for this request is not valid. (code -1022).'],
    ['{"InvalidConfig": "no API base URL"}', undefined, 'No API base URL.'],
    ['connect_provider: community_login: Host not found', undefined, 'That address could not be found. Check it for typing mistakes.'],
    ['rust_chart_data_lazy_loader_execute_request: No API base URL', 'rust_chart_data_lazy_loader_execute_request',
      'Could not load the chart history: no API base URL.'],
    ['', 'add_to_watchlist', 'Could not add the symbol: something went wrong.'],
    ['[1,2', 'stop_provider', 'Could not disconnect: the answer could not be read.'],
  ])('%j from %s', (raw, cmd, want) => {
    expect(failureText(raw, cmd)).toBe(want);
  });

  it.each([
    'connect_provider: Connection refused (os error 111)',
    '{"error":{"message":"get_market_state failed"}}',
    'Command fs_read_file failed: No such file or directory (os error 2)',
    '{"InvalidConfig":"bad"}',
    'invalid args `symbol` for command `add_to_watchlist`: invalid type: null, expected a string',
  ])('no command name, JSON or os error left in %j', (raw) => {
    expect(failureText(raw, 'fs_read_file')).not.toMatch(internal);
  });

  it('keeps the names of symbols and venues as written', () => {
    expect(plainReason('XAUEUR is not offered by this broker')).toBe('XAUEUR is not offered by this broker');
  });
});
