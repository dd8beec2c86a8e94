/*
 * Sizes the one process-wide head budget from sysconf, or at 1 GiB when a query gives nothing
 * positive.
 */
#include "http/head_budget.h"

#include <unistd.h>

namespace http {

std::size_t HeadBudget::quarterOfMemory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0) return std::size_t{1} << 30;
    // Dividing before multiplying keeps the intermediate product in range.
    return static_cast<std::size_t>(pages) / 4 * static_cast<std::size_t>(pageSize);
}

HeadBudget& HeadBudget::process() {
    static HeadBudget budget(quarterOfMemory());
    return budget;
}

}  // namespace http
