'use strict';
// The native module's exports, unchanged: { VectorStore }.
module.exports = require('./binding').loadBinding();
