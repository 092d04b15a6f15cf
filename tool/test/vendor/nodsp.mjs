// No signal processing: the FDSN client needs none (oregondsp is left out).
const none = new Proxy(function () {}, { get: () => none, apply: () => none, construct: () => none });
export default { com: { oregondsp: { signalProcessing: none } } };
