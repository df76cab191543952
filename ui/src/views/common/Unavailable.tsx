// What a panel shows for a part this build of the program does not hold.
export function Unavailable({ what, why }: { what: string; why: string }) {
  return <div class="unavailable" data-unavailable={what}><strong>{what}</strong>: not available in this build.<div class="muted">{why}</div></div>;
}
