// SPDX-License-Identifier: MIT
// Large fresh buffers made ready before they are used: the huge-page hint,
// and faulting their pages in on several threads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kovrel {

// The whole 2 MiB pages inside data[0..bytes), as [*first, *last) addresses;
// false when there is none.
bool huge_page_interior(const void* data, std::size_t bytes, std::uintptr_t* first,
                        std::uintptr_t* last);

// Asks for huge pages for the whole 2 MiB pages inside the untouched buffer
// data[0..bytes) before it is filled (a hint, nothing else changes; without
// transparent huge pages nothing happens). Buffers below a few MiB are left
// alone.
void hint_huge_pages(void* data, std::size_t bytes);

// Faults in the pages inside data[0..bytes) as if written, without changing
// a byte, on up to `threads` threads (the calling one included; 0: every
// core). The first touch of a page is the kernel's work (finding, clearing
// and mapping it), and on a virtual machine the host's as well: about a
// third of a second per GiB on one thread, which a sort or a read that
// touches a gigabyte-sized array first, on one thread, would otherwise pay
// in series. Only where that pays: several threads and at least a few tens
// of MiB; any failure (an older kernel without the advice) leaves the pages
// to be faulted in when used.
void populate_pages(void* data, std::size_t bytes, unsigned threads);

// Whether populate_pages(data, bytes, threads) would fault pages in on
// several threads (else it does nothing and the pages come with first use).
bool populate_pays(std::size_t bytes, unsigned threads);

}  // namespace kovrel
