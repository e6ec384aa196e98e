// The status code of an answer as its status line gives it, read strictly:
// libosip2 takes "4294967301" as 5 and lets "-486" and "099" through.
#pragma once

#include <string_view>

namespace kv::sipstack {

// The three digits after "SIP/2.0 " when they make 100 to 699 and a blank or the
// end of the line follows; 0 for any other status line.
int answer_status(std::string_view text);

}  // namespace kv::sipstack
