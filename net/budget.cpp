#include "net/budget.h"

namespace net {

void Budget::held(size_t was, size_t now) {
    charged_ = charged_ - charge(was) + charge(now);
    total_ = total_ - was + now;
    peak_ = std::max(peak_, total_);
}

}  // namespace net
