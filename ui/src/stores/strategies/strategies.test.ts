import { describe, expect, it } from 'vitest';
import { addStrategyLine, instanceId, paramKind, parseParam, strategyLines } from './strategies';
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
