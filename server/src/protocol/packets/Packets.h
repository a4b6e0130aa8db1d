#pragma once
// Every packet record and the type table at once, for code that handles every type (the tests of
// the table and the wire layout). Server code includes the one header of the records it uses.
#include "protocol/packets/PacketTypes.h"
#include "protocol/packets/records/ClientEventRecords.h"
#include "protocol/packets/records/EnvironmentRecords.h"
#include "protocol/packets/records/ItemRecords.h"
#include "protocol/packets/records/MagicRecords.h"
#include "protocol/packets/records/MeleeRecords.h"
#include "protocol/packets/records/MonsterRecords.h"
#include "protocol/packets/records/MovementRecords.h"
#include "protocol/packets/records/PlayerRecords.h"
#include "protocol/packets/records/ProgressionRecords.h"
#include "protocol/packets/records/RangedRecords.h"
#include "protocol/packets/records/SessionRecords.h"
#include "protocol/packets/records/VoiceRecords.h"
#include "protocol/packets/records/WorldObjectRecords.h"
