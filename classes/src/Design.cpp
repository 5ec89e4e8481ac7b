#include <classes/Design.h>
#include <classes/TypInfo.h>

namespace cw {

String WriteDesign(TComponent&) { throw EReadError("not implemented yet"); }
void ReadDesign(TComponent&, const String&) { throw EReadError("not implemented yet"); }
TComponent* CreateFromDesign(const String&, TComponent*) { throw EReadError("not implemented yet"); }

}  // namespace cw
