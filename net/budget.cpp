/*
 * Keeps the pool's running figures in step with each account change.
 */
#include "net/budget.h"

namespace net {

void Budget::change(Account& a, Account b) {
    charged_ = charged_ - charge(a) + charge(b);
    total_ = total_ - a.held + b.held;
    peak_ = std::max(peak_, total_);
    // Comes last, as the sums above subtract a's old figures.
    a = b;
}

bool Budget::reserve(Account& a, size_t bytes) {
    if (!canReserve(a, bytes)) {
        return false;
    }
    // A smaller request keeps the larger reservation.
    change(a, {a.held, std::max(a.reserved, bytes)});
    return true;
}

}  // namespace net
