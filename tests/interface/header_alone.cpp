// The public header on its own: a host's translation unit that includes nothing else
// compiles, without warnings, and the named numbers are constant expressions.
#include "KAVREL_LINK.h"

static_assert(kavrel::isGoodResult(kavrel::resultGood) && kavrel::isGoodResult(kavrel::resultAcknowledged),
              "good results");
static_assert(kavrel::resultBand(kavrel::failureCode(kavrel::resultOtherNoReply, 7)) == kavrel::resultOtherNoReply,
              "failure bands");
static_assert(kavrel::isWritableArea(1) && !kavrel::isWritableArea(2) && kavrel::isWritableArea(17),
              "writable areas");

// Every entry point has the type that a host resolves it by.
SetComInfoFn setComInfo = &SetComInfo;
RegistCallBackFuncIntfFn registCallBack = &RegistCallBackFuncIntf;
FlashLocalRegisterFn flashLocalRegister = &FlashLocalRegister;
PLCAddressChangeIntefFn addressChange = &PLCAddressChangeIntef;
QueryFinishFlagFn queryFinishFlag = &QueryFinishFlag;
ComCommunicationFn comCommunication = &ComCommunication;
DataComFn dataCom = &DataCom;
AddListReadVarFn addListReadVar = &AddListReadVar;
AddListWriteVarFn addListWriteVar = &AddListWriteVar;
AddListOnceReadVarFn addListOnceReadVar = &AddListOnceReadVar;
ReCreatReadVarListFn reCreatReadVarList = &ReCreatReadVarList;
GetRegisterDataFn getRegisterData = &GetRegisterData;
SetRegisterDataFn setRegisterData = &SetRegisterData;
