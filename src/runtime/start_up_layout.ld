/* Where the static binary's writable data goes.
 *
 * Every page of data a run writes is a fresh page: a fault, and a page of
 * memory. On a virtual machine a fault on fresh memory costs about as much
 * as a whole small request (some 12 us measured here), and a run writes
 * only a few hundred bytes of data, spread over the C library's variables.
 * This script keeps what a usual run never writes out from between them,
 * so that a run writes six pages of data where it wrote eight. It adds to
 * the linker's default script (INSERT) rather than replace it.
 */

/* The records std::source_location keeps of each call site. The compiler
 * makes them writable, but nothing writes them: they go to the data made
 * read-only once the run has started, ahead of the C library's, instead
 * of pushing the C library's variables across page boundaries. */
SECTIONS
{
  .data.rel.ro.call_sites : { *(.data.rel.local..Lsrc_loc*) }
}
INSERT BEFORE .data.rel.ro;

/* Zero-filled variables a usual run never writes: the C library's table
 * of thread-specific keys (16 KiB; the tool makes none), and the tool's
 * own marked .bss.cold. Last, so that they split nothing. */
SECTIONS
{
  .bss.cold (NOLOAD) : { *(.bss.cold .bss.cold.*) *libc.a:pthread_keys.o(.bss .bss.*) }
}
INSERT AFTER .bss;

/* The tool's own zero-filled variables, after the C library's, so that
 * those the library's start-up writes keep their places however the
 * tool's own change. (Placed before .bss.cold: the later INSERT at the
 * same place comes first.) */
SECTIONS
{
  .bss.tool (NOLOAD) : { *libfshelper_core.a:*(.bss .bss.*) *main.cpp.o(.bss .bss.*) }
}
INSERT AFTER .bss;
