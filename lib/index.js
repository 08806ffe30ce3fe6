'use strict';
// The native module's exports, unchanged.
module.exports = require('../build/Release/vector_store.node');
