#pragma once

// Reserved for the end-effector model of the QVMini1 robot; there is none yet.
