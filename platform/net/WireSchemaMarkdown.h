// The wire schema table written out as a Markdown document: every message id with its name and
// record, and every record's fields in wire order with their XDR form and bounds. The committed
// copy in docs/formats/wire-messages.md is this text, so the document follows the table.
#pragma once

#include <string>

namespace rywire {

std::string wireSchemaMarkdown();

} // namespace rywire
