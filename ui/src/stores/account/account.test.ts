import { describe, expect, it } from 'vitest';
import { accountFigures, accountTerms } from './account';

describe('account figures', () => {
  it('come from the batch record, with the margin level worked out', () => {
    expect(accountFigures({ balance: 10000, equity: 10050, freeMargin: 9940, marginUsed: 110 }, null))
      .toEqual({ balance: 10000, equity: 10050, margin: 110, freeMargin: 9940, marginLevel: 10050 / 110 * 100 });
  });

  it('fall back to the account update and give no margin level without margin', () => {
    const info = { balances: [{ total: 500 }], equity: 500, margin_used: 0, free_margin: 500 };
    expect(accountFigures(undefined, info)).toEqual({ balance: 500, equity: 500, margin: 0, freeMargin: 500 });
    expect(accountFigures(undefined, { equity: 7, margin_used: null })).toMatchObject({ balance: 7, margin: undefined });
    expect(accountFigures(undefined, null)).toEqual({});
  });

  it.each([
    [{ base_currency: 'EUR', max_leverage: 30 }, { currency: 'EUR', leverage: '30' }],
    [{ base_currency: '', max_leverage: 0 }, { currency: undefined, leverage: undefined }],
    [null, { currency: undefined, leverage: undefined }],
  ])('name the currency and leverage of %j where it gives them', (info, terms) => expect(accountTerms(info)).toEqual(terms));
});
