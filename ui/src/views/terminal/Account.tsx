// The account: its figures in the terminal, and at a glance under its tabs.
import { accountInfo } from '../../stores/account/feed';
import { market } from '../../stores/market/feed';
import { onceAFrame, onTurn } from '../../stores/market/frames';
import { link } from '../../stores/connection/link';
import { formatMoney, formatPercent } from '../../format';
import { accountFigures, accountTerms } from '../../stores/account/account';

// The account's figures as the quote batches bring them, written on the
// frames the quotes are not taken in on (see frameTurns), as the ticket's prices.
let account: ReturnType<typeof onceAFrame<typeof market.account.value>> | undefined;
const shownAccount = () => (account ??= onceAFrame(market.account, onTurn(1))).value.value;

export function Account() {
  const a = accountFigures(shownAccount(), accountInfo.value);
  const terms = accountTerms(accountInfo.value);
  const rows: [string, string, string][] = [
    ['Balance', 'balance', formatMoney(a.balance)],
    ['Equity', 'equity', formatMoney(a.equity)],
    ['Margin', 'margin', formatMoney(a.margin)],
    ['Free margin', 'free-margin', formatMoney(a.freeMargin)],
    ['Margin level', 'margin-level', formatPercent(a.marginLevel)],
  ];
  return (
    <div class="pad" data-view="account">
      <table class="grid">
        <tbody>
          {rows.map(([label, key, value]) => <tr><td>{label}</td><td class="num" data-field={key}>{value}</td></tr>)}
          {terms.currency ? <tr><td>Currency</td><td class="num">{terms.currency}</td></tr> : null}
          {terms.leverage ? <tr><td>Leverage</td><td class="num">1:{terms.leverage}</td></tr> : null}
        </tbody>
      </table>
      {a.balance === undefined && <p class="muted">{link.status.value === 'connected' ? 'Waiting for the account\'s figures from the broker.' : 'Connect to see the account.'}</p>}
    </div>
  );
}

// One line under the terminal's tabs: the account at a glance.
export function AccountSummary() {
  const a = accountFigures(shownAccount(), accountInfo.value);
  if (a.balance === undefined) return null;
  return (
    <span class="account-line muted" data-field="account-summary">
      Balance <b>{formatMoney(a.balance)}</b> · Equity <b>{formatMoney(a.equity)}</b> · Margin <b>{formatMoney(a.margin)}</b> ·
      Free margin <b>{formatMoney(a.freeMargin)}</b> · Margin level <b>{formatPercent(a.marginLevel)}</b>
    </span>
  );
}
