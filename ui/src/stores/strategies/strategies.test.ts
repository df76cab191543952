import { describe, expect, it } from 'vitest';
import {
  addStrategyLine, checkParams, declaredEnums, defaultText, instanceId, namedEnums, paramKind, paramTexts, parseParam, readStrategyForm, strategySource,
  strategyLines, valueText,
} from './strategies';
import type { ParameterDefinition } from '../../generated/records';

const param = (over: Partial<ParameterDefinition>): ParameterDefinition => ({ name: 'period', param_type: 'Int', default_value: { Int: 14 },
  min_value: null, max_value: null, allowed_values: null, label: null, enum_name: null, max_length: null, ...over });

describe('strategy parameters', () => {
  it.each([
    [{}, 'int'], [{ param_type: 'Double' as const }, 'double'], [{ param_type: 'Bool' as const }, 'bool'],
    [{ param_type: 'String' as const, allowed_values: ['a', 'b'] }, 'choice'], [{ param_type: 'Timeframe' as const }, 'timeframe'],
    [{ param_type: 'Color' as const }, 'color'], [{ param_type: 'String' as const }, 'text'],
  ])('%j is a %s field', (over, kind) => expect(paramKind(param(over))).toBe(kind));

  it.each([
    [{}, '20', { value: 20 }],
    [{}, '2.5', { error: 'period must be a whole number' }],
    [{}, '', { error: 'period must be a number' }],
    [{}, 'abc', { error: 'period must be a number' }],
    [{ min_value: 2, max_value: 50, label: 'Period' }, '1', { error: 'Period must be at least 2' }],
    [{ min_value: 2, max_value: 50 }, '51', { error: 'period must be at most 50' }],
    [{ param_type: 'Double' as const }, ' 0.25 ', { value: 0.25 }],
    [{ param_type: 'Bool' as const }, 'false', { value: false }],
    [{ param_type: 'Enum' as const, allowed_values: ['Fast', 'Slow'] }, 'Medium', { error: 'period must be one of Fast, Slow' }],
    [{ param_type: 'String' as const, max_length: 3 }, 'abcd', { error: 'period may hold at most 3 characters' }],
  ])('%j typed as %j gives %j', (over, raw, out) => expect(parseParam(param(over), raw)).toEqual(out));
});

describe('enumeration parameters', () => {
  const source = `// Side.Both is the default
enum Side { LongOnly = 1, ShortOnly = 2, Both = 3 }
/* enum Old { Gone = 9 } */
enum Mode {
    Plain          // no number: 0
    Fast = 7.9
}
parameters {
    Side side = Side.Both;
}`;
  const enums = declaredEnums(source);

  it('reads the members and their numbers from the source, as the compiler counts them', () => {
    expect(enums).toEqual([
      { name: 'Side', members: [{ name: 'LongOnly', value: 1, label: null }, { name: 'ShortOnly', value: 2, label: null }, { name: 'Both', value: 3, label: null }] },
      { name: 'Mode', members: [{ name: 'Plain', value: 0, label: null }, { name: 'Fast', value: 7, label: null }] },
    ]);
  });

  // The compiler writes an enumeration's declared default as its number, and
  // names no enumeration for a strategy's parameter.
  const [side] = namedEnums([param({ name: 'side', param_type: 'Enum', default_value: { Double: 3 } })], source);
  it('takes a parameter\'s enumeration from its declaration', () => expect(side.enum_name).toBe('Side'));
  it.each([
    ['the default of an enumeration', side, defaultText(side), 3, 'Both'],
    ['a chosen member', side, '1', 1, 'LongOnly'],
    ['an enumeration the source does not declare', { ...side, enum_name: 'Other' }, '2', '2', '2'],
    ['an int', param({}), '20', 20, '20'],
    ['a double', param({ param_type: 'Double' }), '0.5', 0.5, '0.5'],
    ['a bool', param({ param_type: 'Bool' }), 'false', false, 'false'],
    ['a text', param({ param_type: 'String' }), '3', '3', '3'],
  ])('%s: chosen as %j (raw), the run is sent %j and the row shows %j', (_, p, raw, sent, shown) => {
    const r = parseParam(p, raw, enums);
    expect(r).toEqual({ value: sent });
    expect(valueText(p, (r as { value: unknown }).value, enums)).toBe(shown);
  });

  it('reads the source beside the compiled module, and none when it is missing', async () => {
    const asked: unknown[] = [];
    const b = { listen: async () => () => {}, invoke: async (cmd: string, args?: Record<string, unknown>) => {
      asked.push([cmd, args]);
      if (args?.relativePath === 'strategies/Session.zv') return source;
      throw new Error('No such file or directory (os error 2)');
    } } as unknown as Parameters<typeof strategySource>[1];
    expect(await strategySource('strategies/Session.tbc', b)).toBe(source);
    expect(asked).toEqual([['fs_read_file', { relativePath: 'strategies/Session.zv' }]]);
    expect(await strategySource('strategies/Gone.tbc', b)).toBe('');
  });

  it('make the form both tabs offer: the enumeration read from the source only when a parameter is one', async () => {
    const sources: string[] = [];
    const read = async (path: string) => (sources.push(path), source);
    const ask = (meta: unknown) => async <T,>(cmd: string, args: Record<string, unknown>) => (cmd === 'fs_get_absolute_path'
      ? { ok: true as const, value: `/w/${String(args.relativePath)}` as T } : { ok: true as const, value: meta as T });
    const withEnum = await readStrategyForm('strategies/Session.tbc', ask({ name: 'Session', parameters: [{ ...side, enum_name: null }] }), read);
    expect(withEnum.ok && [withEnum.value.params[0].enum_name, withEnum.value.enums.map((e) => e.name)]).toEqual(['Side', ['Side', 'Mode']]);
    const plain = await readStrategyForm('strategies/Plain.tbc', ask({ name: 'Plain', parameters: [param({})] }), read);
    expect(plain.ok && plain.value.enums).toEqual([]);
    expect(sources).toEqual(['strategies/Session.tbc']);
    const gone = await readStrategyForm('strategies/Gone.tbc', async () => ({ ok: false as const, error: 'No such file' }), read);
    expect(gone).toEqual({ ok: false, error: 'Cannot read strategies/Gone.tbc: No such file' });
    // Checked as typed: the values sent, the values shown, and what is wrong.
    const texts = paramTexts([side, param({})], { side: '2', stale: '9' });
    expect(texts).toEqual({ side: '2', period: '14' });
    expect(checkParams([side, param({})], { ...texts, period: 'x' }, enums))
      .toEqual({ values: { side: 2 }, shown: { side: 'ShortOnly' }, errors: { period: 'period must be a number' } });
  });
});

describe('strategy instances', () => {
  it('names an instance after its file, numbering repeats', () => {
    expect(instanceId('strategies/My Trend.tbc', [])).toBe('chart_1__My_Trend_1');
    expect(instanceId('Trend.tbc', ['chart_1__Trend_1', 'chart_1__Trend_2'])).toBe('chart_1__Trend_3');
  });

  it('keeps each instance its own log lines, the newest 200', () => {
    for (let i = 0; i < 205; i++) addStrategyLine({ msg: `line ${i}`, instance_id: 'a' }, i);
    addStrategyLine({ msg: 'other', instance_id: 'b', lvl: 'ERROR' }, 1);
    addStrategyLine('no instance');
    const a = strategyLines.value.get('a')!;
    expect(a.length).toBe(200);
    expect(a[0].text).toBe('line 5');
    expect(strategyLines.value.get('b')).toEqual([{ time: 1, text: 'other', level: 'error' }]);
  });
});
