// Each family's part of the script host, taken from the whole: the one file that sees every
// part, so that the families include only their own.
#include "scripting/runtime/LuaFamily.h"
#include "scripting/runtime/ScriptHost.h"

namespace QELMP::Server {

template <class FamilyHost>
FamilyHost& family_host(ScriptHost& host) {
    return host;
}

template CoreScriptHost& family_host<CoreScriptHost>(ScriptHost&);
template PlayerScriptHost& family_host<PlayerScriptHost>(ScriptHost&);
template ItemScriptHost& family_host<ItemScriptHost>(ScriptHost&);
template PresentationScriptHost& family_host<PresentationScriptHost>(ScriptHost&);
template WorldScriptHost& family_host<WorldScriptHost>(ScriptHost&);
template MonsterScriptHost& family_host<MonsterScriptHost>(ScriptHost&);
template NpcScriptHost& family_host<NpcScriptHost>(ScriptHost&);

}  // namespace QELMP::Server
