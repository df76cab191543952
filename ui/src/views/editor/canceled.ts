// The code editor cancels its pending work (hover, suggestions, highlights)
// when it closes and leaves those promises unobserved; a cancellation is not
// a script error of the page. Listened for from the start, ahead of anything
// that records the page's errors, though the editor itself loads later.
if (typeof window !== 'undefined')
  window.addEventListener('unhandledrejection', (e) => {
    const r = e.reason as { name?: unknown; message?: unknown } | null;
    if (r instanceof Error && r.name === 'Canceled' && r.message === 'Canceled') {
      e.preventDefault();
      e.stopImmediatePropagation();
    }
  });

export {};
