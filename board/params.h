// The parameters file SETTINGS/PARAMS.cng.
#pragma once

// 0 when the parameters file was read; sets time_type and the other parameters.
int GetZRN01ParamsConfFile();
