// How a peer wrote what a socket received: the number of TCP segments that carried data. On
// loopback each write the peer made (up to the path's large segment size) arrives as one segment,
// so a test can tell one write of several pieces from a write per piece.
#pragma once

namespace net::testing {

// Data segments received so far on the connected TCP socket `fd`; -1 when the system cannot say.
int data_segments_received(int fd);

}  // namespace net::testing
