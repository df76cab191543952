// The records library: shared record declarations and their serialised forms.
